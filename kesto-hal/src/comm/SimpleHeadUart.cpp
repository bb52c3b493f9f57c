/*
 * Drives one serial device through a non-blocking descriptor. Open keeps the terminal settings it
 * found in saved_, derives working_ from them as raw 9600 baud, and Close passes saved_ on to be
 * put back. The setters edit working_ and send it whole to the terminal, so a new speed keeps the
 * parity and time-out set before it. The getters ask the terminal instead of working_. Read makes
 * a single attempt, while Write loops until the port has taken the whole frame or fails.
 */
#include "kesto-hal/SimpleHeadUart.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kesto-hal/SerialDevice.h"
#include "kesto-hal/UartTermios.h"
#include "kesto-utils/Log.h"

namespace kesto {
namespace {

// O_NOCTTY keeps the port from becoming the controlling terminal of the process, O_NONBLOCK makes
// read and write return at once, and O_CLOEXEC keeps the descriptor out of programs started by
// exec.
constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

std::string Quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

}  // namespace

SimpleHeadUart::SimpleHeadUart(const std::string& device, int readAttempts) :
    device_(device), readAttempts_(readAttempts)
{
}

SimpleHeadUart::~SimpleHeadUart()
{
    Close();
}

// Serves Open once the descriptor exists but open_ is still false, a state in which Close would do
// nothing and the descriptor would leak. It returns false so that Open can return its result
// directly.
bool SimpleHeadUart::Fail()
{
    ::close(fd_);
    fd_ = -1;
    return false;
}

bool SimpleHeadUart::ApplyWorking(int when)
{
    const int rc = ::tcsetattr(fd_, when, &working_);
    if (rc != 0) {
        LOG(ERROR) << "Failed to set attributes. Return code " << rc << " " << std::strerror(errno);
        return false;
    }
    return true;
}

bool SimpleHeadUart::Open()
{
    if (open_) {
        return true;
    }
    // OpenTerminal also fills saved_, which both the working copy below and Close depend on.
    fd_ = uart::OpenTerminal(device_, kOpenFlags, saved_);
    if (fd_ < 0) {
        return false;
    }
    // Starting from the found settings keeps the fields that SetSpeed and MakeRaw do not touch.
    working_ = saved_;
    if (!uart::SetSpeed(working_, B9600, device_)) {
        return Fail();
    }
    uart::MakeRaw(working_);
    // TCSAFLUSH also discards input that arrived under the old settings and was not read.
    if (!ApplyWorking(TCSAFLUSH)) {
        return Fail();
    }
    open_ = true;
    return true;
}

bool SimpleHeadUart::IsOpen()
{
    return open_;
}

bool SimpleHeadUart::Close()
{
    if (!open_) {
        return true;
    }
    if (!uart::CloseTerminal(fd_, saved_)) {
        return false;
    }
    fd_ = -1;
    open_ = false;
    return true;
}

// Returns at most count bytes, as many as are pending: with 5 bytes waiting, Read(64) gives a
// vector of 5. A closed port, a zero count, no data and a read error all give no value, so the
// caller cannot tell them apart.
std::optional<std::vector<uint8_t>> SimpleHeadUart::Read(size_t count) const
{
    if (!open_ || count == 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> buffer(count, 0);
    const ssize_t got = ::read(fd_, buffer.data(), count);
    if (got <= 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<size_t>(got));
    return buffer;
}

// True means the kernel accepted all bytes, not that they have left the line. An empty frame
// succeeds on an open port.
bool SimpleHeadUart::Write(const std::vector<uint8_t>& bytes)
{
    if (!open_) {
        return false;
    }
    // The descriptor is non-blocking: a full output buffer takes only part of a frame,
    // so keep writing the rest as the port drains, and give up only when it stalls.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            LOG(ERROR) << "Failed to write to device " << Quoted(device_) << " " << std::strerror(errno);
            return false;
        }
        // Reached when the port took nothing for now. The time-out covers this one wait, so a slow
        // port that keeps draining can take far longer in total.
        struct pollfd waitFor {};
        waitFor.fd = fd_;
        waitFor.events = POLLOUT;
        int ready;
        do {
            ready = ::poll(&waitFor, 1, static_cast<int>(writeTimeout_.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            LOG(ERROR) << "Failed to write to device " << Quoted(device_) << " " << std::strerror(errno);
            return false;
        }
        if (ready == 0) {
            // The first part of the frame has already been handed over at this point; a caller
            // that repeats the frame sends those bytes twice.
            LOG(ERROR) << "Write to device " << Quoted(device_) << " timed out after " << done << " of "
                       << bytes.size() << " bytes";
            return false;
        }
        // If POLLOUT is set as well, the loop tries the write again and lets its errno name the
        // problem.
        if ((waitFor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (waitFor.revents & POLLOUT) == 0) {
            LOG(ERROR) << "Failed to write to device " << Quoted(device_) << ": the line was hung up";
            return false;
        }
    }
    return true;
}

// The descriptor stays owned by this object; a caller must not close it.
int SimpleHeadUart::GetFileDescriptor()
{
    return fd_;
}

bool SimpleHeadUart::Exists()
{
    if (open_) {
        return true;
    }
    return uart::IsTerminal(device_, kOpenFlags);
}

// Draining first lets queued bytes leave at the old speed. The flush then drops unread input
// received at that speed.
bool SimpleHeadUart::SetBaudrate(UartBaudrate rate)
{
    if (!open_) {
        return false;
    }
    if (!uart::Drain(fd_, "SetBaudrate: ", device_) || !uart::SetSpeed(working_, uart::ToSpeed(rate), device_)) {
        return false;
    }
    return ApplyWorking(TCSAFLUSH);
}

bool SimpleHeadUart::SetTimeout(Duration timeout)
{
    if (!open_) {
        return false;
    }
    if (!uart::Drain(fd_, "SetTimeout: ", device_)) {
        return false;
    }
    // The field counts tenths of a second, so 2550 ms is stored as 25. Read does not wait for it,
    // because the descriptor is non-blocking.
    working_.c_cc[VTIME] = uart::ToVtime(timeout);
    return ::tcsetattr(fd_, TCSANOW, &working_) == 0;
}

bool SimpleHeadUart::SetParityBit(UartParityBit parity)
{
    if (!open_) {
        return false;
    }
    if (!uart::Drain(fd_, "", device_)) {
        return false;
    }
    uart::SetParity(working_, parity);
    // TCSADRAIN keeps unread input, unlike the flush in SetBaudrate.
    if (::tcsetattr(fd_, TCSADRAIN, &working_) != 0) {
        LOG(ERROR) << "Could not set uart attributes.";
        return false;
    }
    return true;
}

// Blocks until pending output is sent. A terminal speed that FromSpeed does not list gives no
// value.
std::optional<UartBaudrate> SimpleHeadUart::GetBaudrate()
{
    if (!open_) {
        return std::nullopt;
    }
    struct termios live {};
    if (::tcdrain(fd_) != 0 || ::tcgetattr(fd_, &live) != 0) {
        LOG(ERROR) << "Failed to get uart baudrate";
        return std::nullopt;
    }
    return uart::FromSpeed(::cfgetospeed(&live));
}

std::optional<UartParityBit> SimpleHeadUart::GetParityBit()
{
    if (!open_) {
        return std::nullopt;
    }
    struct termios live {};
    if (::tcdrain(fd_) != 0 || ::tcgetattr(fd_, &live) != 0) {
        LOG(ERROR) << "Failed to get uart parity bit";
        return std::nullopt;
    }
    return uart::ParityOf(live);
}

}  // namespace kesto
