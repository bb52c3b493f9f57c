/*
 * Translates between the port's own types and termios fields. The functions work on values in
 * memory, so a change takes effect only when the caller passes the structure to tcsetattr.
 */
#include "kesto-hal/UartTermios.h"

namespace kesto::uart {

void MakeRaw(struct termios& attributes)
{
    attributes.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    // CREAD enables the receiver, and CLOCAL ignores the modem control lines, so a missing carrier
    // does not matter.
    attributes.c_cflag |= CS8 | CREAD | CLOCAL;
    attributes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG);
    attributes.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
    attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    // With both fields 0, a read returns at once with whatever is pending, even on a blocking
    // descriptor.
    attributes.c_cc[VTIME] = 0;
    attributes.c_cc[VMIN] = 0;
}

void SetParity(struct termios& attributes, UartParityBit parity)
{
    switch (parity) {
    case UartParityBit::Odd:
        attributes.c_cflag |= PARENB | PARODD;
        break;
    case UartParityBit::Even:
        attributes.c_cflag |= PARENB;
        attributes.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
    case UartParityBit::None:
        // PARODD stays as it was; it has no meaning while PARENB is clear, and ParityOf tests
        // PARENB first for that reason.
        attributes.c_cflag &= ~static_cast<tcflag_t>(PARENB);
        break;
    default:
        break;
    }
}

UartParityBit ParityOf(const struct termios& attributes)
{
    if ((attributes.c_cflag & PARENB) == 0) {
        return UartParityBit::None;
    }
    return (attributes.c_cflag & PARODD) != 0 ? UartParityBit::Odd : UartParityBit::Even;
}

speed_t ToSpeed(UartBaudrate rate)
{
    switch (rate) {
    case UartBaudrate::Baud1200:
        return B1200;
    case UartBaudrate::Baud9600:
        return B9600;
    case UartBaudrate::Baud57600:
        return B57600;
    case UartBaudrate::Baud115200:
        return B115200;
    case UartBaudrate::Baud230400:
        return B230400;
    case UartBaudrate::Baud576000:
        return B576000;
    case UartBaudrate::Baud921600:
        return B921600;
    // Baud38400 takes this path too, together with values outside the enumeration.
    default:
        return B38400;
    }
}

std::optional<UartBaudrate> FromSpeed(speed_t speed)
{
    switch (speed) {
    case B1200:
        return UartBaudrate::Baud1200;
    case B9600:
        return UartBaudrate::Baud9600;
    case B38400:
        return UartBaudrate::Baud38400;
    case B57600:
        return UartBaudrate::Baud57600;
    case B115200:
        return UartBaudrate::Baud115200;
    case B230400:
        return UartBaudrate::Baud230400;
    case B576000:
        return UartBaudrate::Baud576000;
    case B921600:
        return UartBaudrate::Baud921600;
    // Unlike ToSpeed there is no fallback: an unlisted speed is reported as unknown, not as 38400.
    default:
        return std::nullopt;
    }
}

cc_t ToVtime(Duration timeout)
{
    // The count is in nanoseconds, and the division drops the remainder: 150 ms is 150000000 /
    // 100000000 = 1 tenth.
    const auto tenths = timeout.count() / 100000000;
    if (tenths < 0) {
        return 0;
    }
    // Time-outs of 25.6 s or more do not fit the field: the longest one is used.
    return tenths > 255 ? cc_t{255} : static_cast<cc_t>(tenths);
}

}  // namespace kesto::uart
