#pragma once

#include <termios.h>

#include <string>

// The descriptor calls every serial port of the instrument makes the same way:
// opening a tty and keeping its attributes, giving them back at closing, and
// setting a line speed. Each logs what failed, naming the device.
namespace kesto::uart {

// Opens path with flags; a descriptor that is not a terminal or whose attributes
// cannot be read is closed again. The attributes found go to saved. -1 on failure.
int OpenTerminal(const std::string& path, int flags, struct termios& saved);

// Restores saved (a failure is only logged) and closes fd; false when close fails.
bool CloseTerminal(int fd, const struct termios& saved);

// Whether path opens with flags and is a terminal; the descriptor is closed again.
bool IsTerminal(const std::string& path, int flags);

// Sets input and output speed of attributes; the device is named in the log only.
bool SetSpeed(struct termios& attributes, speed_t speed, const std::string& path);

// Waits until all output is sent; what is prefixed to the failure log.
bool Drain(int fd, const std::string& what, const std::string& path);

}  // namespace kesto::uart
