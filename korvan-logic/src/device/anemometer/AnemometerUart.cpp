/*
 * Drives the anemometer's serial port through termios and plain reads and writes. Open() has to
 * succeed before settings or transfers have a descriptor to work on; it keeps the terminal's
 * former attributes for Close(). SetBaudrate() applies the configuration held in attributes_,
 * while SetTimeout() and SetParityBit() change only what the terminal currently has, so the next
 * SetBaudrate() undoes both.
 */
#include "korvan-logic/device/anemometer/AnemometerUart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kesto-hal/SerialDevice.h"
#include "kesto-hal/UartTermios.h"
#include "kesto-utils/Log.h"

namespace korvan {

namespace {

// O_NOCTTY keeps the port from becoming the controlling terminal, and O_CLOEXEC keeps it out of
// programs started by this one.
constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_CLOEXEC;

}  // namespace

AnemometerUart::AnemometerUart(const std::string& devicePath) : devicePath_(devicePath)
{
    LOG(TRACE) << "Construct...";
}

AnemometerUart::~AnemometerUart()
{
    Close();
}

bool AnemometerUart::Open()
{
    // Opening again would overwrite savedAttributes_ with the settings made here and lose the
    // former ones.
    if (isOpen_) {
        return true;
    }
    const int fd = kesto::uart::OpenTerminal(devicePath_, kOpenFlags, savedAttributes_);
    if (fd < 0) {
        return false;
    }
    attributes_ = savedAttributes_;
    if (!kesto::uart::SetSpeed(attributes_, B1200, devicePath_)) {
        ::close(fd);
        return false;
    }
    kesto::uart::MakeRaw(attributes_);
    // VTIME counts tenths of a second, so 10 is one second.
    attributes_.c_cc[VTIME] = 10;
    const int rc = ::tcsetattr(fd, TCSANOW, &attributes_);
    if (rc != 0) {
        LOG(ERROR) << "Failed to set attributes. Return code " << rc << " " << std::strerror(errno);
        ::close(fd);
        return false;
    }
    // The state changes only after the last step has succeeded, so a failed Open() leaves the port
    // closed and can be repeated.
    fileDescriptor_ = fd;
    isOpen_ = true;
    return true;
}

bool AnemometerUart::Close()
{
    if (!isOpen_) {
        return true;
    }
    if (!kesto::uart::CloseTerminal(fileDescriptor_, savedAttributes_)) {
        return false;
    }
    fileDescriptor_ = -1;
    isOpen_ = false;
    return true;
}

bool AnemometerUart::Exists()
{
    if (isOpen_) {
        return true;
    }
    // Nothing plugged in is an answer, not a fault: the probe runs whenever a
    // calibration looks for its reference.
    if (::access(devicePath_.c_str(), F_OK) != 0 && errno == ENOENT) {
        return false;
    }
    // Also reached when access() fails for a reason other than a missing path; the terminal probe
    // then decides.
    return kesto::uart::IsTerminal(devicePath_, kOpenFlags);
}

bool AnemometerUart::Write(const std::vector<uint8_t>& bytes)
{
    // A reply always starts on an empty input queue.
    ::tcflush(fileDescriptor_, TCIFLUSH);
    // A write may take only part of the bytes: after 100 of 250, the next call starts at byte 100
    // and offers 150. An interrupted call that wrote nothing is repeated from the same place.
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fileDescriptor_, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // No progress counts as a failure, since repeating it could loop for ever.
        if (n == 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::vector<uint8_t>> AnemometerUart::Read(size_t count) const
{
    std::vector<uint8_t> result;
    // One byte stays unused, so a count of 254 reads at most 253 at a time. The minimum of two
    // leaves room for one byte when count is 0 or 1.
    std::vector<uint8_t> buffer(count > 1 ? count : 2);
    // One call waits about one read time-out at most, also for a device that
    // trickles bytes without a line end; the caller decides what is complete.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const ssize_t n = ::read(fileDescriptor_, buffer.data(), buffer.size() - 1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            LOG(ERROR) << "Failed to read";
            return std::nullopt;
        }
        if (n > 0) {
            // Fullness is tested after the append, so joined pieces can exceed count: 200 bytes
            // without a line feed and then 253 return 453.
            result.insert(result.end(), buffer.begin(), buffer.begin() + n);
            // A full buffer also ends the read.
            if (buffer[static_cast<std::size_t>(n) - 1] == '\n' || result.size() >= buffer.size() - 1 ||
                std::chrono::steady_clock::now() >= end) {
                return result;
            }
            continue;
        }
        // Zero bytes means the read time-out passed in silence. On a valid descriptor that is a
        // failure and drops the pieces joined so far: "{\"a\":" and then silence gives nullopt.
        if (::fcntl(fileDescriptor_, F_GETFD) != -1) {
            LOG(ERROR) << "Failed to read";
            return std::nullopt;
        }
        return result;
    }
}

// A number outside the known rates is not refused: 12345 sets 38400.
bool AnemometerUart::SetBaudrate(kesto::UartBaudrate rate)
{
    if (!isOpen_) {
        return false;
    }
    // Draining comes first so that bytes already written leave at the old rate.
    if (!kesto::uart::Drain(fileDescriptor_, "SetBaudrate: ", devicePath_) ||
        !kesto::uart::SetSpeed(attributes_, kesto::uart::ToSpeed(rate), devicePath_)) {
        return false;
    }
    const int rc = ::tcsetattr(fileDescriptor_, TCSANOW, &attributes_);
    if (rc != 0) {
        LOG(ERROR) << "Failed to set attributes. Return code " << rc << " " << std::strerror(errno);
        return false;
    }
    return true;
}

bool AnemometerUart::SetTimeout(kesto::Duration timeout)
{
    if (!isOpen_) {
        return false;
    }
    if (!kesto::uart::Drain(fileDescriptor_, "SetTimeout: ", devicePath_)) {
        return false;
    }
    termios current{};
    if (::tcgetattr(fileDescriptor_, &current) != 0) {
        return false;
    }
    // In tenths of a second again: 2500 ms becomes 25.
    current.c_cc[VTIME] = kesto::uart::ToVtime(timeout);
    return ::tcsetattr(fileDescriptor_, TCSANOW, &current) == 0;
}

bool AnemometerUart::SetParityBit(kesto::UartParityBit parity)
{
    if (!isOpen_) {
        return false;
    }
    if (!kesto::uart::Drain(fileDescriptor_, "", devicePath_)) {
        return false;
    }
    termios current{};
    if (::tcgetattr(fileDescriptor_, &current) != 0) {
        LOG(ERROR) << "Could not get uart attributes.";
        return false;
    }
    kesto::uart::SetParity(current, parity);
    // TCSADRAIN applies the parity only after pending output is sent, so no byte changes format
    // midway.
    if (::tcsetattr(fileDescriptor_, TCSADRAIN, &current) != 0) {
        LOG(ERROR) << "Could not set uart attributes.";
        return false;
    }
    return true;
}

std::optional<kesto::UartBaudrate> AnemometerUart::GetBaudrate()
{
    if (!isOpen_) {
        return std::nullopt;
    }
    termios current{};
    // Asks the terminal and not attributes_, so the answer is the rate in force. It may block
    // until pending output is sent.
    if (::tcdrain(fileDescriptor_) != 0 || ::tcgetattr(fileDescriptor_, &current) != 0) {
        LOG(ERROR) << "Failed to get uart baudrate";
        return std::nullopt;
    }
    return kesto::uart::FromSpeed(::cfgetospeed(&current));
}

std::optional<kesto::UartParityBit> AnemometerUart::GetParityBit()
{
    if (!isOpen_) {
        return std::nullopt;
    }
    termios current{};
    if (::tcdrain(fileDescriptor_) != 0 || ::tcgetattr(fileDescriptor_, &current) != 0) {
        LOG(ERROR) << "Failed to get uart parity bit";
        return std::nullopt;
    }
    return kesto::uart::ParityOf(current);
}

}  // namespace korvan
