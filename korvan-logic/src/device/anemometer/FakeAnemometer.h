#pragma once

// An anemometer on the master side of a pseudo-terminal pair, for tests and
// benchmarks: the code under test opens the slave side as its serial port.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvan::testing {

class FakeAnemometer {
public:
    enum class Mode {
        Answer,   // answers every known request from the table
        Silent,   // never answers
        Trickle,  // answers with bytes that never end a message
        Flood,    // answers with bytes that never end a message, as fast as they are taken
    };
    struct Request {
        std::string text;
        speed_t slaveSpeed;  // output speed of the port when the request arrived
    };

    FakeAnemometer()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slavePath_ = ::ptsname(master_);
        // Held open so that the slave's settings can be read and the pair stays up
        // between openings of the port.
        slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~FakeAnemometer()
    {
        Stop();
        ::close(slave_);
        ::close(master_);
    }
    FakeAnemometer(const FakeAnemometer&) = delete;
    FakeAnemometer& operator=(const FakeAnemometer&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    int MasterFd() const { return master_; }

    // Replies by exact request text (CR LF included).
    void SetReply(const std::string& request, const std::string& reply)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        replies_[request] = reply;
    }
    void SetMode(Mode mode) { mode_ = mode; }

    void Start()
    {
        running_ = true;
        thread_ = std::thread([this] { Run(); });
    }
    void Stop()
    {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::vector<Request> Requests() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void Run()
    {
        std::string pending;
        while (running_) {
            pollfd fd{master_, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t n = ::read(master_, buffer, sizeof(buffer));
            if (n <= 0) {
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end = 0;
            while ((end = pending.find("\r\n")) != std::string::npos) {
                const std::string request = pending.substr(0, end + 2);
                pending.erase(0, end + 2);
                Handle(request);
            }
        }
    }

    void Handle(const std::string& request)
    {
        termios attributes{};
        ::tcgetattr(slave_, &attributes);
        std::string reply;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({request, ::cfgetospeed(&attributes)});
            const auto found = replies_.find(request);
            if (found != replies_.end()) {
                reply = found->second;
            }
        }
        if (mode_ == Mode::Silent) {
            return;
        }
        if (mode_ == Mode::Trickle) {
            // One byte every 50 ms: never a line end, never a pause long enough
            // for a read time-out.
            while (running_) {
                WriteAll("x");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return;
        }
        if (mode_ == Mode::Flood) {
            // Without blocking, so that a reader that stops reading cannot hold
            // the fake's thread past Stop().
            ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
            const std::string block(512, 'x');
            while (running_) {
                pollfd fd{master_, POLLOUT, 0};
                if (::poll(&fd, 1, 20) == 1) {
                    ::write(master_, block.data(), block.size());
                }
            }
            return;
        }
        WriteAll(reply);
    }

    void WriteAll(const std::string& text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::atomic<bool> running_{false};
    std::atomic<Mode> mode_{Mode::Answer};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> replies_;
    std::vector<Request> requests_;
};

}  // namespace korvan::testing
