/*
 * Runs the transceiver against a pseudo-terminal whose other end plays the head, then checks both
 * the bytes returned and the lines left in the trace file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "gas/testing/PtyHead.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/gas/RawDataTransceivers.h"

namespace korvan::gas {
namespace {

TEST(RawUARTDataTransceiver, ShortReadReturnsWhatCameAndTracesIt)
{
    testing::PtyPair pty;
    ASSERT_TRUE(pty.IsOpen());
    kesto::testing::TempDir dir;
    RawUARTDataTransceiver uart(pty.SlavePath(), kesto::UartBaudrate::Baud115200, 1, dir / "trace");
    uart.SetTimeout(150);
    testing::FdTransceiver head(pty.Master());
    head.Write(std::string("\x01\x02\x03\xFF", 4));
    // Ten bytes are asked for and four exist, so this read ends by the 150 ms of silence.
    EXPECT_EQ(uart.Read(10), std::string("\x01\x02\x03\xFF", 4));

    uart.SetTimeout(0);
    EXPECT_EQ(uart.Read(1), "");
    EXPECT_EQ(uart.GetBaudrate(), kesto::UartBaudrate::Baud115200);

    // The file can be read while the transceiver still holds it open because Trace flushes after
    // each line.
    const std::string trace = dir.ReadFile("trace");
    EXPECT_NE(trace.find(" - SET baudrate to 115200\n"), std::string::npos);
    EXPECT_NE(trace.find(" - SET timeout to 150\n"), std::string::npos);
    EXPECT_NE(trace.find(" - RX (10): 0x01 0x02 0x03 0xff\n"), std::string::npos);
    EXPECT_NE(trace.find(" - RX (1):\n"), std::string::npos);
}

}  // namespace
}  // namespace korvan::gas
