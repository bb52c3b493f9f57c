#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "korvan-logic/device/anemometer/IAnemometerCommunication.h"
#include "korvan-logic/web/WebSocketChannel.h"

namespace korvan::web {

// The anemometer link over a browser's WebSocket: each text message is one
// protocol message, unchanged in both directions. Complete messages reach the
// callbacks on the main loop in the order they arrived; sending queues a text
// frame behind the earlier ones and never waits. A browser that floods faster
// than the main loop takes its messages is cut off rather than buffered
// without end. Made, used and destroyed on the main loop; only its channel
// crosses to the server's network threads.
class WebSocketListener : public IAnemometerCommunication {
public:
    static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
    static constexpr std::size_t kMaxWaitingMessages = 64;

    static std::shared_ptr<WebSocketListener> Create();
    ~WebSocketListener() override;
    WebSocketListener(const WebSocketListener&) = delete;
    WebSocketListener& operator=(const WebSocketListener&) = delete;

    // What the server serves the socket through; goes with the 101 answer.
    std::shared_ptr<WebSocketChannel> GetChannel() const;

    // False while the socket is not open (yet, or any more): the message is not sent.
    bool SendMessage(const std::string& message) override;
    void SetMessageReceivedCallback(sigc::slot<void(std::string)> callback) override;

    // Main loop, each at most once: the handshake went out; the socket is gone.
    void SetOpenedCallback(std::function<void()> callback) { opened_ = std::move(callback); }
    void SetClosedCallback(std::function<void()> callback) { closed_ = std::move(callback); }
    void Close();
    bool IsOpen() const { return open_; }

private:
    struct Bridge;
    WebSocketListener();
    void Deliver();
    void OnOpened();
    void OnClosed(const std::string& reason);

    std::shared_ptr<Bridge> bridge_;
    std::vector<sigc::slot<void(std::string)>> callbacks_;
    std::function<void()> opened_;
    std::function<void()> closed_;
    bool open_ = false;
    bool gone_ = false;
};

}  // namespace korvan::web
