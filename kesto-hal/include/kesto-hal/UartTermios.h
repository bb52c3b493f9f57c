#pragma once

#include <termios.h>

#include <optional>

#include "kesto-hal/IComm.h"

// Pure edits of termios records, kept apart from the descriptor calls so that the
// flag arithmetic can be checked without a serial port that honours every flag
// (a pseudo-terminal, for one, always runs 8 bits without parity).
namespace kesto::uart {

// 8N1, no flow control, modem lines ignored, no line editing or translation,
// reads return at once (VMIN = VTIME = 0).
void MakeRaw(struct termios& attributes);

// Odd sets PARENB and PARODD, even sets PARENB and clears PARODD, none clears
// PARENB only; any other value changes nothing.
void SetParity(struct termios& attributes, UartParityBit parity);
UartParityBit ParityOf(const struct termios& attributes);

// Speed constants of the line speeds; a rate outside the table selects B38400.
speed_t ToSpeed(UartBaudrate rate);
std::optional<UartBaudrate> FromSpeed(speed_t speed);

// VTIME in tenths of a second, truncated and kept to the field's eight bits.
cc_t ToVtime(Duration timeout);

}  // namespace kesto::uart
