/*
 * Wraps the termios and descriptor calls shared by serial ports, logging each failure.
 * OpenTerminal hands the caller a descriptor together with the attributes it found, and
 * CloseTerminal takes both back. No state is kept here between calls.
 */
#include "kesto-hal/SerialDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kesto-utils/Log.h"

namespace kesto::uart {
namespace {

std::string Quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

}  // namespace

int OpenTerminal(const std::string& path, int flags, struct termios& saved)
{
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        LOG(ERROR) << "Failed to open device " << Quoted(path);
        return -1;
    }
    if (::isatty(fd) == 0) {
        LOG(ERROR) << "Device is not a serial port " << Quoted(path);
        ::close(fd);
        return -1;
    }
    // saved is filled only once the descriptor has proved to be a terminal, so the earlier
    // failures leave the caller's record untouched.
    if (::tcgetattr(fd, &saved) != 0) {
        LOG(ERROR) << "Failed to get serial interface configuration " << Quoted(path);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool CloseTerminal(int fd, const struct termios& saved)
{
    // TCSAFLUSH waits for pending output to be sent and discards unread input before the old
    // attributes apply. This must precede close, which gives up the descriptor; the return value
    // depends on close alone.
    const int rc = ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (rc != 0) {
        LOG(ERROR) << "Failed to set attributes to original values. Return code " << rc << " "
                   << std::strerror(errno);
    }
    if (::close(fd) != 0) {
        LOG(ERROR) << "Failed to close file";
        return false;
    }
    return true;
}

bool IsTerminal(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        LOG(ERROR) << "Failed to open device " << Quoted(path);
        return false;
    }
    const bool terminal = ::isatty(fd) != 0;
    ::close(fd);
    if (!terminal) {
        LOG(ERROR) << "Device is not a serial port " << Quoted(path);
    }
    return terminal;
}

bool SetSpeed(struct termios& attributes, speed_t speed, const std::string& path)
{
    // Only the record changes here; the port keeps its speed until the caller applies the record
    // with tcsetattr.
    if (::cfsetispeed(&attributes, speed) != 0) {
        LOG(ERROR) << "Failed to set input baudrate " << Quoted(path);
        return false;
    }
    if (::cfsetospeed(&attributes, speed) != 0) {
        LOG(ERROR) << "Failed to set output baudrate " << Quoted(path);
        return false;
    }
    return true;
}

bool Drain(int fd, const std::string& what, const std::string& path)
{
    if (::tcdrain(fd) != 0) {
        // what is joined without a separator, so a caller passing "Write: " gets "Write: tcdrain
        // failed" and has to supply the colon and space itself.
        LOG(ERROR) << what << "tcdrain failed " << Quoted(path);
        return false;
    }
    return true;
}

}  // namespace kesto::uart
