/*
 * Links a WebSocket served on network threads to a listener used on the main loop. The network
 * side calls the Bridge, which keeps the writer, closer and waiting messages under its mutex and
 * posts tasks to the main loop. Those tasks call the listener's OnOpened, Deliver and OnClosed,
 * which run the registered callbacks. In the other direction, SendMessage and Close go through the
 * Bridge to the socket's writer and closer. Once closed, a link stays closed.
 */
#include "korvan-logic/web/WebSocketListener.h"

#include <deque>
#include <mutex>

#include "kesto-utils/Log.h"
#include "korvan-logic/util/MainLoopPost.h"

namespace korvan::web {

// The part of the listener the network threads see. Everything it hands to
// the main loop goes through posted tasks that find the listener by a weak
// reference, so a listener released on the main loop is never called.
struct WebSocketListener::Bridge : WebSocketChannel {
    std::weak_ptr<WebSocketListener> owner;
    // Guards the writer, closer, inbox and closed flag. The owner is set once in Create, before
    // the channel can be handed out, and is read without the lock.
    std::mutex mutex;
    Writer writer;
    Closer closer;
    std::deque<std::string> inbox;
    bool closed = false;

    void OnOpened(Writer newWriter, Closer newCloser) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (closed) {
                return;
            }
            writer = std::move(newWriter);
            closer = std::move(newCloser);
        }
        util::PostToMainLoop([weak = owner] {
            if (const auto listener = weak.lock()) {
                listener->OnOpened();
            }
        });
    }

    void OnMessage(std::string text) override
    {
        LOG(TRACE) << "Received Message: " << text;
        Closer cut;
        bool post = false;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (closed) {
                return;
            }
            // The message that finds the inbox full is dropped and the socket cut; those already
            // waiting stay deliverable.
            if (inbox.size() >= kMaxWaitingMessages) {
                cut = closer;
            } else {
                // Read before the push: only a message entering an empty inbox posts a task. If
                // three arrive before the loop runs, the first posts and the other two are taken
                // by the same task.
                post = inbox.empty();
                inbox.push_back(std::move(text));
            }
        }
        if (cut) {
            LOG(ERROR) << "Anemometer WebSocket sends faster than its messages are taken: closed";
            cut();
            return;
        }
        // One task takes every message waiting when it runs, in order.
        if (post) {
            util::PostToMainLoop([weak = owner] {
                if (const auto listener = weak.lock()) {
                    listener->Deliver();
                }
            });
        }
    }

    void OnClosed(const std::string& reason) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (closed) {
                return;
            }
            closed = true;
            // Dropping both functions turns a later Close into a no-op. The inbox is kept for a
            // Deliver task already posted.
            writer = nullptr;
            closer = nullptr;
        }
        util::PostToMainLoop([weak = owner, reason] {
            if (const auto listener = weak.lock()) {
                listener->OnClosed(reason);
            }
        });
    }

    std::size_t MaxMessageBytes() const override { return kMaxMessageBytes; }
    std::string Subprotocol() const override { return kAnemometerSubprotocol; }

    bool Write(const std::string& text)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (closed || !writer) {
            return false;
        }
        // The writer runs with the mutex held, so it must not call back into this Bridge.
        writer(text);
        return true;
    }

    void Close()
    {
        Closer close;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            // Copied out and called unlocked, because a closer that reports OnClosed at once would
            // lock the same mutex again.
            close = closer;
        }
        if (close) {
            close();
        }
    }

    std::deque<std::string> TakeInbox()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        std::deque<std::string> taken;
        taken.swap(inbox);
        return taken;
    }
};

std::shared_ptr<WebSocketListener> WebSocketListener::Create()
{
    std::shared_ptr<WebSocketListener> listener(new WebSocketListener());
    // A weak reference needs an existing shared owner, so this can't be done in the constructor.
    listener->bridge_->owner = listener;
    return listener;
}

WebSocketListener::WebSocketListener() : bridge_(std::make_shared<Bridge>()) {}

WebSocketListener::~WebSocketListener()
{
    LOG(DEBUG) << "Destroy Listener";
    bridge_->Close();
}

std::shared_ptr<WebSocketChannel> WebSocketListener::GetChannel() const
{
    return bridge_;
}

bool WebSocketListener::SendMessage(const std::string& message)
{
    LOG(DEBUG) << "Sending message" << message;
    // True means the text reached the writer, not the peer. Sending is refused until the posted
    // OnOpened has run, even if the writer is already stored.
    if (!open_ || !bridge_->Write(message)) {
        LOG(WARNING) << "Anemometer WebSocket is not open: message not sent";
        return false;
    }
    return true;
}

void WebSocketListener::SetMessageReceivedCallback(sigc::slot<void(std::string)> callback)
{
    callbacks_.push_back(std::move(callback));
}

void WebSocketListener::Close()
{
    bridge_->Close();
}

void WebSocketListener::Deliver()
{
    for (auto& message : bridge_->TakeInbox()) {
        // Checked for each message, so the rest of the batch is dropped if the link closes during
        // a callback.
        if (gone_) {
            return;
        }
        // Copies: a callback may add callbacks or release this link.
        const auto callbacks = callbacks_;
        for (const auto& callback : callbacks) {
            if (!callback.empty() && !callback.blocked()) {
                callback(message);
            }
        }
    }
}

void WebSocketListener::OnOpened()
{
    // An open task that runs after the close must not revive the link.
    if (gone_ || open_) {
        return;
    }
    open_ = true;
    if (const auto opened = std::move(opened_)) {
        opened();
    }
}

void WebSocketListener::OnClosed(const std::string& reason)
{
    if (gone_) {
        return;
    }
    LOG(DEBUG) << "Close Websocket = " << reason;
    // Both flags change before the callback, which therefore already sees SendMessage fail.
    open_ = false;
    gone_ = true;
    if (const auto closed = std::move(closed_)) {
        closed();
    }
}

}  // namespace korvan::web
