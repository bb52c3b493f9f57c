/*
 * Answers a flashing master from a thread of its own while the test looks on. Serve takes a
 * command byte and its complement, TakeFault counts the command and picks a planned fault, and
 * Handle plays the exchange and ends it, mostly through Finish. Bytes pass through Read and Send,
 * which pace and count them. The flash, the log, the counters and the planned faults are shared
 * with the test thread under one mutex, which must be free whenever Read or Send is called.
 */
#pragma once

// Test support: the head microcontroller's serial boot loader on the master side
// of a pty pair, with an in-memory flash of 2048-byte pages from 0x08000000. It
// records every byte it received and can be told to refuse (NACK), stay silent
// or corrupt a read for a given command a number of times.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gas/testing/PtyHead.h"

namespace korvan::gas::testing {

class FakeBootloader {
public:
    static constexpr std::uint32_t kFlashStart = 0x08000000;
    static constexpr std::size_t kPageSize = 2048;
    static constexpr std::uint8_t kAck = 0x79;
    static constexpr std::uint8_t kNack = 0x1F;

    // Silent drops a command before its first ACK. Corrupt acts on memory reads; other commands
    // end as if no fault were set.
    enum class Fault { Nack, Silent, Corrupt };

    // bytesPerSecond: pace the line as a serial line would (0: as fast as the pty).
    FakeBootloader(int fd, std::size_t pages, double bytesPerSecond = 0) :
        raw_(fd, 2000), flash_(pages * kPageSize, 0xFF), bytesPerSecond_(bytesPerSecond), thread_([this] { Serve(); })
    {
    }
    // Serve looks at the flag between commands and waits at most 20 ms in poll, so a command under
    // way is completed before the join returns.
    ~FakeBootloader()
    {
        stop_ = true;
        thread_.join();
    }
    FakeBootloader(const FakeBootloader&) = delete;
    FakeBootloader& operator=(const FakeBootloader&) = delete;

    // The next `times` times command (0x7F for the start byte) ends with the fault.
    void Inject(std::uint8_t command, Fault fault, int times = 1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_[command] = {fault, times};
    }
    void SetVersion(std::uint8_t version) { version_ = version; }

    std::string Received() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Empties the log alone; Count and BytesExchanged go on from where they were.
    void ClearReceived()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
    }
    std::vector<std::uint8_t> Flash() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return flash_;
    }
    // Includes attempts that ended in a fault, but not those with a wrong complement, which are
    // refused before they are counted. Start bytes are found under 0x7F.
    int Count(std::uint8_t command) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = counts_.find(command);
        return found == counts_.end() ? 0 : found->second;
    }
    // Both directions together, unlike Received, which holds the master's bytes.
    std::size_t BytesExchanged() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return exchanged_;
    }

private:
    struct Injected {
        Fault fault;
        int times;
    };

    std::string Read(std::size_t n)
    {
        std::string bytes = raw_.Read(n);
        // Waits before taking the lock, so that a slow line does not block the test's accessors.
        Pace(bytes.size());
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += bytes;
        exchanged_ += bytes.size();
        return bytes;
    }
    void Send(const std::string& bytes)
    {
        // The delay comes before the write, so the master sees the bytes no earlier than after
        // their time on the line.
        Pace(bytes.size());
        raw_.Write(bytes);
        std::lock_guard<std::mutex> lock(mutex_);
        exchanged_ += bytes.size();
    }
    void Send(std::uint8_t byte) { Send(std::string(1, static_cast<char>(byte))); }
    void Pace(std::size_t bytes)
    {
        // 256 bytes at 11520 bytes per second take about 22 ms.
        if (bytesPerSecond_ > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(bytes) / bytesPerSecond_));
        }
    }

    std::optional<Fault> TakeFault(std::uint8_t command)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the fault is looked up, so failed attempts show as well.
        ++counts_[command];
        auto found = faults_.find(command);
        // A used-up plan stays in the map with times at 0 and acts like none.
        if (found == faults_.end() || found->second.times <= 0) {
            return std::nullopt;
        }
        --found->second.times;
        return found->second.fault;
    }
    // Ends a command: ACK, or the injected NACK or silence.
    void Finish(const std::optional<Fault>& fault)
    {
        // An empty optional equals no fault, so without one this falls through to the ACK.
        if (fault == Fault::Silent) {
            return;
        }
        Send(fault == Fault::Nack ? kNack : kAck);
    }
    std::optional<std::size_t> Offset(const std::string& address)
    {
        // Big-endian: 08 00 08 00 is 0x08000800, offset 2048, the start of the second page. The
        // inner casts keep bytes from 0x80 up from being sign-extended.
        const std::uint32_t value = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(address[0])) << 24) |
                                    (static_cast<std::uint32_t>(static_cast<std::uint8_t>(address[1])) << 16) |
                                    (static_cast<std::uint32_t>(static_cast<std::uint8_t>(address[2])) << 8) |
                                    static_cast<std::uint8_t>(address[3]);
        // The lower bound is tested first because the unsigned difference would wrap for smaller
        // addresses.
        if (value < kFlashStart || value - kFlashStart >= flash_.size()) {
            return std::nullopt;
        }
        return value - kFlashStart;
    }

    // The address phase of a memory command: ACK the command, read the address
    // with its checksum, ACK it when it lies in the flash and NACK it otherwise.
    std::optional<std::size_t> AcceptAddress()
    {
        Send(kAck);
        const auto offset = Offset(Read(5));
        Send(offset ? kAck : kNack);
        return offset;
    }

    void Serve()
    {
        while (!stop_) {
            struct pollfd in {raw_.GetFileDescriptor(), POLLIN, 0};
            // The short timeout lets the loop notice stop_ on a quiet line.
            if (::poll(&in, 1, 20) <= 0) {
                continue;
            }
            const std::string first = Read(1);
            if (first.empty()) {
                continue;
            }
            const auto code = static_cast<std::uint8_t>(first[0]);
            // The start byte travels alone, so it is handled before a complement is awaited.
            if (code == 0x7F) {
                Finish(TakeFault(code));
                continue;
            }
            const std::string complement = Read(1);
            // The two bytes must be inverse: 0x31 is followed by 0xCE.
            if (complement.size() != 1 || static_cast<std::uint8_t>(complement[0]) != (code ^ 0xFF)) {
                Send(kNack);
                continue;
            }
            const auto fault = TakeFault(code);
            if (fault == Fault::Silent) {
                continue;
            }
            Handle(code, fault);
        }
    }

    void Handle(std::uint8_t code, const std::optional<Fault>& fault)
    {
        switch (code) {
        case 0x00:  // Get
            Send(kAck);
            // The braces build three characters, so the trailing zero byte is sent too.
            Send(std::string{'\x01', static_cast<char>(version_.load()), '\x00'});
            Finish(fault);
            return;
        case 0x73:  // WriteUnprotect
            Send(kAck);
            Finish(fault);
            return;
        case 0x44: {  // ExtendedErase
            Send(kAck);
            const std::string count = Read(2);
            // 0xFFFF erases the whole flash and is followed by a single checksum byte.
            if (count == "\xFF\xFF") {
                Read(1);
                std::lock_guard<std::mutex> lock(mutex_);
                std::fill(flash_.begin(), flash_.end(), 0xFF);
            } else {
                // The count is sent less one: 00 02 means three pages, so 7 bytes follow, two per
                // page and a checksum.
                const std::size_t pages = ((static_cast<std::uint8_t>(count[0]) << 8) | static_cast<std::uint8_t>(count[1])) + 1;
                const std::string numbers = Read(pages * 2 + 1);
                // The lock must end with this block: Finish sends, and Send takes the same
                // non-recursive mutex.
                std::lock_guard<std::mutex> lock(mutex_);
                // The condition leaves out the trailing checksum: with 7 bytes i stops after 4.
                for (std::size_t i = 0; i + 1 < numbers.size(); i += 2) {
                    const std::size_t page =
                        (static_cast<std::uint8_t>(numbers[i]) << 8) | static_cast<std::uint8_t>(numbers[i + 1]);
                    // Page numbers beyond the flash are skipped without a NACK.
                    if ((page + 1) * kPageSize <= flash_.size()) {
                        std::fill_n(flash_.begin() + static_cast<long>(page * kPageSize), kPageSize, 0xFF);
                    }
                }
            }
            Finish(fault);
            return;
        }
        case 0x11: {  // ReadMemory
            const auto offset = AcceptAddress();
            if (!offset) {
                return;
            }
            const std::string length = Read(2);
            // Also sent less one, so 0xFF asks for 256 bytes; the second byte read is its
            // complement.
            const std::size_t n = static_cast<std::uint8_t>(length[0]) + 1U;
            Send(kAck);
            std::string data;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A read across the end of the flash is cut short.
                const std::size_t end = std::min(flash_.size(), *offset + n);
                data.assign(flash_.begin() + static_cast<long>(*offset), flash_.begin() + static_cast<long>(end));
            }
            if (fault == Fault::Corrupt && !data.empty()) {
                // Changes the copy and not the flash, so a repeated read delivers the true byte:
                // an erased 0xFF goes out as 0xA5.
                data[0] = static_cast<char>(data[0] ^ 0x5A);
            }
            Send(data);
            return;
        }
        case 0x31: {  // WriteMemory
            const auto offset = AcceptAddress();
            if (!offset) {
                return;
            }
            const std::string count = Read(1);
            const std::size_t n = static_cast<std::uint8_t>(count[0]) + 1U;
            // The data and its checksum: a count byte of 3 means 4 data bytes and 5 bytes to read.
            const std::string rest = Read(n + 1);
            // A refused write leaves the flash untouched, so the master has to repeat it.
            if (fault != Fault::Nack && rest.size() == n + 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                for (std::size_t i = 0; i < n && *offset + i < flash_.size(); ++i) {
                    flash_[*offset + i] = static_cast<std::uint8_t>(rest[i]);
                }
            }
            Finish(fault);
            return;
        }
        default:
            Send(kNack);
        }
    }

    FdTransceiver raw_;
    // Mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> flash_;
    std::string received_;
    std::size_t exchanged_ = 0;
    std::map<std::uint8_t, int> counts_;
    std::map<std::uint8_t, Injected> faults_;
    // Atomic, as the test may set it while the thread serves; it needs no lock.
    std::atomic<std::uint8_t> version_{0x31};
    double bytesPerSecond_;
    std::atomic<bool> stop_{false};
    // Declared last on purpose: members are initialised in this order, and Serve uses the others
    // as soon as the thread starts.
    std::thread thread_;
};

}  // namespace korvan::gas::testing
