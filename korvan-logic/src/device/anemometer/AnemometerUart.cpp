#include "korvan-logic/device/anemometer/AnemometerUart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kesto-utils/Log.h"

namespace korvan {

namespace {

speed_t SpeedCode(kesto::UartBaudrate rate)
{
    switch (rate) {
    case kesto::UartBaudrate::Baud1200: return B1200;
    case kesto::UartBaudrate::Baud9600: return B9600;
    case kesto::UartBaudrate::Baud57600: return B57600;
    case kesto::UartBaudrate::Baud115200: return B115200;
    case kesto::UartBaudrate::Baud230400: return B230400;
    case kesto::UartBaudrate::Baud576000: return B576000;
    case kesto::UartBaudrate::Baud921600: return B921600;
    default: return B38400;
    }
}

std::optional<kesto::UartBaudrate> RateOf(speed_t code)
{
    switch (code) {
    case B1200: return kesto::UartBaudrate::Baud1200;
    case B9600: return kesto::UartBaudrate::Baud9600;
    case B38400: return kesto::UartBaudrate::Baud38400;
    case B57600: return kesto::UartBaudrate::Baud57600;
    case B115200: return kesto::UartBaudrate::Baud115200;
    case B230400: return kesto::UartBaudrate::Baud230400;
    case B576000: return kesto::UartBaudrate::Baud576000;
    case B921600: return kesto::UartBaudrate::Baud921600;
    default: return std::nullopt;
    }
}

std::string Quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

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
    if (isOpen_) {
        return true;
    }
    const int fd = ::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        LOG(ERROR) << "Failed to open device " << Quoted(devicePath_);
        return false;
    }
    // Every failure below closes the descriptor again: nothing else would.
    const auto fail = [fd](const std::string& message) {
        LOG(ERROR) << message;
        ::close(fd);
        return false;
    };
    if (::isatty(fd) == 0) {
        return fail("Device is not a serial port " + Quoted(devicePath_));
    }
    if (::tcgetattr(fd, &savedAttributes_) != 0) {
        return fail("Failed to get serial interface configuration " + Quoted(devicePath_));
    }
    attributes_ = savedAttributes_;
    if (::cfsetispeed(&attributes_, B1200) != 0) {
        return fail("Failed to set input baudrate " + Quoted(devicePath_));
    }
    if (::cfsetospeed(&attributes_, B1200) != 0) {
        return fail("Failed to set output baudrate " + Quoted(devicePath_));
    }
    attributes_.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                                  IXANY | IXOFF);
    attributes_.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    attributes_.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | PARENB | CSTOPB | CSIZE);
    attributes_.c_cflag |= CS8 | CREAD | CLOCAL;
    attributes_.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHONL);
    attributes_.c_cc[VTIME] = 10;
    attributes_.c_cc[VMIN] = 0;
    const int rc = ::tcsetattr(fd, TCSANOW, &attributes_);
    if (rc != 0) {
        return fail("Failed to set attributes. Return code " + std::to_string(rc) + " " + std::strerror(errno));
    }
    fileDescriptor_ = fd;
    isOpen_ = true;
    return true;
}

bool AnemometerUart::Close()
{
    if (!isOpen_) {
        return true;
    }
    const int rc = ::tcsetattr(fileDescriptor_, TCSAFLUSH, &savedAttributes_);
    if (rc != 0) {
        LOG(ERROR) << "Failed to set attributes to original values. Return code " << rc << " "
                   << std::strerror(errno);
    }
    if (::close(fileDescriptor_) != 0) {
        LOG(ERROR) << "Failed to close file";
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
    const int fd = ::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        LOG(ERROR) << "Failed to open device " << Quoted(devicePath_);
        return false;
    }
    const bool terminal = ::isatty(fd) != 0;
    ::close(fd);
    if (!terminal) {
        LOG(ERROR) << "Device is not a serial port " << Quoted(devicePath_);
    }
    return terminal;
}

bool AnemometerUart::Write(const std::vector<uint8_t>& bytes)
{
    // A reply always starts on an empty input queue.
    ::tcflush(fileDescriptor_, TCIFLUSH);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fileDescriptor_, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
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
            result.insert(result.end(), buffer.begin(), buffer.begin() + n);
            // A full buffer also ends the read.
            if (buffer[static_cast<std::size_t>(n) - 1] == '\n' || result.size() >= buffer.size() - 1 ||
                std::chrono::steady_clock::now() >= end) {
                return result;
            }
            continue;
        }
        if (::fcntl(fileDescriptor_, F_GETFD) != -1) {
            LOG(ERROR) << "Failed to read";
            return std::nullopt;
        }
        return result;
    }
}

bool AnemometerUart::SetBaudrate(kesto::UartBaudrate rate)
{
    if (!isOpen_) {
        return false;
    }
    if (::tcdrain(fileDescriptor_) != 0) {
        LOG(ERROR) << "SetBaudrate: tcdrain failed " << Quoted(devicePath_);
        return false;
    }
    const speed_t code = SpeedCode(rate);
    if (::cfsetispeed(&attributes_, code) != 0) {
        LOG(ERROR) << "Failed to set input baudrate " << Quoted(devicePath_);
        return false;
    }
    if (::cfsetospeed(&attributes_, code) != 0) {
        LOG(ERROR) << "Failed to set output baudrate " << Quoted(devicePath_);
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
    if (::tcdrain(fileDescriptor_) != 0) {
        LOG(ERROR) << "SetTimeout: tcdrain failed " << Quoted(devicePath_);
        return false;
    }
    termios current{};
    if (::tcgetattr(fileDescriptor_, &current) != 0) {
        return false;
    }
    const auto tenths = timeout.count() / 100'000'000;
    current.c_cc[VTIME] = static_cast<cc_t>(tenths < 0 ? 0 : (tenths > 255 ? 255 : tenths));
    return ::tcsetattr(fileDescriptor_, TCSANOW, &current) == 0;
}

bool AnemometerUart::SetParityBit(kesto::UartParityBit parity)
{
    if (!isOpen_) {
        return false;
    }
    if (::tcdrain(fileDescriptor_) != 0) {
        LOG(ERROR) << "tcdrain failed " << Quoted(devicePath_);
        return false;
    }
    termios current{};
    if (::tcgetattr(fileDescriptor_, &current) != 0) {
        LOG(ERROR) << "Could not get uart attributes.";
        return false;
    }
    switch (parity) {
    case kesto::UartParityBit::None: current.c_cflag &= ~static_cast<tcflag_t>(PARENB); break;
    case kesto::UartParityBit::Odd: current.c_cflag |= PARENB | PARODD; break;
    case kesto::UartParityBit::Even:
        current.c_cflag |= PARENB;
        current.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
    }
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
    if (::tcdrain(fileDescriptor_) != 0 || ::tcgetattr(fileDescriptor_, &current) != 0) {
        LOG(ERROR) << "Failed to get uart baudrate";
        return std::nullopt;
    }
    return RateOf(::cfgetospeed(&current));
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
    if ((current.c_cflag & PARENB) == 0) {
        return kesto::UartParityBit::None;
    }
    return (current.c_cflag & PARODD) != 0 ? kesto::UartParityBit::Odd : kesto::UartParityBit::Even;
}

}  // namespace korvan
