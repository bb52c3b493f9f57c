#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "korvan-logic/mesh-lib/Store.h"

namespace boost::asio {
class io_context;
}

namespace kesto::mesh {

// What a fetch from a peer may take, in time and bytes. A slow link is no
// fault: the answer may take long as long as bytes keep coming.
struct FetchLimits {
    std::chrono::milliseconds connect{3000};
    // Longest wait for the next bytes of the answer.
    std::chrono::milliseconds progress{10000};
    // A fetch may take this long at any rate; after it, it goes on only while
    // the answer has averaged minBytesPerSecond, so a store crosses a slow
    // link shared by several fetches, and a peer that trickles a byte now
    // and then cannot hold a fetch for ever.
    std::chrono::milliseconds total{120000};
    std::size_t minBytesPerSecond = 512;
    // The longest answer taken: that of a store at the bound every
    // instrument of a site holds to, whatever our own store holds.
    std::size_t maxBody = Store::kMaxAnswerBytes;
};

// A Get ended by its limits while the answer came: no bytes for the progress
// time, or fewer in all than the least rate allows. It tells how many bytes
// of the answer had come, which tells a slow link from a peer that fails.
class FetchTimedOut : public std::runtime_error {
public:
    FetchTimedOut(const std::string& what, std::size_t received) : std::runtime_error(what), received_(received) {}
    std::size_t Received() const { return received_; }

private:
    std::size_t received_;
};

struct FetchAnswer {
    unsigned status = 0;
    std::string body;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
};

// Fetches one path from a peer over HTTP. Throws std::runtime_error when the
// peer cannot be reached, does not answer within the limits (FetchTimedOut
// once its answer was awaited), or sends more.
class IStoreSyncHttpRequestExecutor {
public:
    virtual ~IStoreSyncHttpRequestExecutor() = default;
    virtual FetchAnswer Get(const std::string& address, int port, const std::string& target,
                            const std::map<std::string, std::string>& headers) = 0;
    // Ends every Get under way at once (each throws) and refuses every later
    // one: the mesh is going away. Any thread.
    virtual void Cancel() {}
    // Ends the Get under way to address (it throws), so its worker can take
    // another peer; false when none runs. Any thread.
    virtual bool Cut(const std::string& address)
    {
        (void)address;
        return false;
    }
    // The bytes of the answer the Get under way to address has received so
    // far (0 when none runs). Any thread.
    virtual std::size_t Received(const std::string& address) const
    {
        (void)address;
        return 0;
    }
};

class StoreSyncHttpRequestExecutor : public IStoreSyncHttpRequestExecutor {
public:
    explicit StoreSyncHttpRequestExecutor(FetchLimits limits = {}) : limits_(limits) {}
    FetchAnswer Get(const std::string& address, int port, const std::string& target,
                    const std::map<std::string, std::string>& headers) override;
    void Cancel() override;
    bool Cut(const std::string& address) override;
    std::size_t Received(const std::string& address) const override;
private:
    struct Running {
        std::string address;
        bool cut = false;
        std::size_t received = 0;
    };
    // Whether Get may go on with io (false once cancelled).
    bool Register(boost::asio::io_context* io, const std::string& address);
    // Notes what the Get of io has received.
    void Progressed(boost::asio::io_context* io, std::size_t received);
    // Whether the Get of io was cut.
    bool Unregister(boost::asio::io_context* io);

    // Several fetches run at once, each on a thread of its own.
    FetchLimits limits_;
    mutable std::mutex runningMutex_;
    std::map<boost::asio::io_context*, Running> running_;  // under runningMutex_
    bool cancelled_ = false;                       // under runningMutex_
};

}  // namespace kesto::mesh
