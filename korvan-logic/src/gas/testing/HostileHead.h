#pragma once

#include <sys/resource.h>

// Test support: a sampling head gone bad on the master side of a pty pair, and a
// meter of the longest turn of the main loop. The head plays one misbehaviour at a
// steady pace until it is dropped or its time is up (after which it is silent, so
// that a link that waits on it gets the loop back and a test fails rather than
// hangs), and swallows whatever the instrument sends.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kesto-simplehead/comm/Crc8.h"
#include "kesto-utils/IMainloop.h"

namespace korvan::gas::testing {

enum class Misbehaviour {
    kStrayBytes,        // one byte that starts no packet, again and again
    kRepeatedSegments,  // the first segment of a long message, never the second
    kBadHeaders,        // packet headers whose check byte is wrong
    kStrayAcks,         // acknowledgements of nothing
    kSilence,           // nothing at all
    kFramedGarbage,     // good packets whose message is no head message
};

inline const char* NameOf(Misbehaviour misbehaviour)
{
    switch (misbehaviour) {
    case Misbehaviour::kStrayBytes:
        return "stray bytes";
    case Misbehaviour::kRepeatedSegments:
        return "repeated segments";
    case Misbehaviour::kBadHeaders:
        return "bad headers";
    case Misbehaviour::kStrayAcks:
        return "stray ACKs";
    case Misbehaviour::kSilence:
        return "silence";
    case Misbehaviour::kFramedGarbage:
        return "well-framed garbage";
    }
    return "?";
}

// One data-link packet around payload.
inline std::string Framed(const std::string& payload)
{
    std::string packet{static_cast<char>(0xDA), static_cast<char>(payload.size())};
    packet.push_back(static_cast<char>(kesto::comm::CalculateCrc8(packet)));
    packet += payload;
    packet.push_back(static_cast<char>(kesto::comm::CalculateCrc8(payload)));
    return packet;
}

// The bytes the head sends at each step of its misbehaviour.
inline std::string StepOf(Misbehaviour misbehaviour)
{
    switch (misbehaviour) {
    case Misbehaviour::kStrayBytes:
        return std::string(1, '\x55');
    case Misbehaviour::kRepeatedSegments: {
        // Segment 0 of a 500-byte message: form, counter, length 500 LE, index.
        std::string segment{'\x6D', '\x01', '\xF4', '\x01', '\x00'};
        segment += std::string(250, 'S');
        return Framed(segment);
    }
    case Misbehaviour::kBadHeaders:
        return std::string("\xDA\x05\x00", 3);
    case Misbehaviour::kStrayAcks:
        return std::string("\xAC\x00\xCA", 3);
    case Misbehaviour::kSilence:
        return {};
    case Misbehaviour::kFramedGarbage:
        return Framed(std::string("\xDA\x01", 2) + "\x20\x00\x00\x00no head message at all");
    }
    return {};
}

class HostileHead {
public:
    HostileHead(int fd, Misbehaviour misbehaviour, std::chrono::milliseconds pace = std::chrono::milliseconds(10),
                std::chrono::milliseconds lifetime = std::chrono::seconds(15)) :
        fd_(fd),
        step_(StepOf(misbehaviour)),
        pace_(pace),
        end_(std::chrono::steady_clock::now() + lifetime),
        thread_([this] { Serve(); })
    {
    }
    ~HostileHead()
    {
        stop_ = true;
        thread_.join();
    }
    HostileHead(const HostileHead&) = delete;
    HostileHead& operator=(const HostileHead&) = delete;

    std::size_t Heard() const { return heard_; }

private:
    void Serve()
    {
        auto next = std::chrono::steady_clock::now();
        char buffer[512];
        while (!stop_) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            struct pollfd in {fd_, POLLIN, 0};
            if (::poll(&in, 1, static_cast<int>(std::max<long long>(0, wait.count()))) > 0) {
                const ssize_t got = ::read(fd_, buffer, sizeof buffer);
                heard_ += got > 0 ? static_cast<std::size_t>(got) : 0;
                continue;
            }
            if (!step_.empty() && std::chrono::steady_clock::now() < end_) {
                [[maybe_unused]] const auto written = ::write(fd_, step_.data(), step_.size());
            }
            next += pace_;
        }
    }

    int fd_;
    std::string step_;
    std::chrono::milliseconds pace_;
    std::chrono::steady_clock::time_point end_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> heard_{0};
    std::thread thread_;
};

// Measures how long the main loop stays away: a short timer notes the gap between
// its runs; the longest gap beyond its own period is the longest turn of anything
// else on the loop. A gap during which the scheduler took the loop's thread away
// (a busy machine) says nothing about the code and is not counted; a turn that
// waits on a line or socket gives the processor away itself and is.
class LoopTurnMeter {
public:
    explicit LoopTurnMeter(const std::shared_ptr<kesto::IMainloop>& mainloop,
                           std::chrono::milliseconds period = std::chrono::milliseconds(5)) :
        period_(period), last_(std::chrono::steady_clock::now()), preemptions_(Preemptions())
    {
        task_ = mainloop->CreateTimerTask(
            [this] {
                const auto now = std::chrono::steady_clock::now();
                const long preemptions = Preemptions();
                if (preemptions == preemptions_) {
                    longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::microseconds>(now - last_));
                }
                last_ = now;
                preemptions_ = preemptions;
                return true;
            },
            period_);
    }

    void Reset()
    {
        last_ = std::chrono::steady_clock::now();
        preemptions_ = Preemptions();
        longest_ = {};
    }
    // The longest gap between two runs of the timer, less its period.
    std::chrono::microseconds Longest() const
    {
        return std::max(std::chrono::microseconds(0), longest_ - std::chrono::microseconds(period_));
    }

private:
    // Times the calling thread was taken off its processor by the scheduler.
    static long Preemptions()
    {
        rusage usage{};
        ::getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nivcsw;
    }

    std::chrono::milliseconds period_;
    std::chrono::steady_clock::time_point last_;
    long preemptions_;
    std::chrono::microseconds longest_{};
    std::unique_ptr<kesto::ITimerTask> task_;
};

}  // namespace korvan::gas::testing
