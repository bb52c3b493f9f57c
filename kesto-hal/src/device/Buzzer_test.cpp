/*
 * Checks the buzzer without real sound hardware: a pipe stands in for an event device, /dev/null
 * for a console and a temporary file for the recording. What arrives there, together with the
 * captured log, shows how each type behaves.
 */
#include "kesto-hal/Buzzer.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

TEST(Buzzer, ConsoleDivisors)
{
    EXPECT_EQ(Buzzer::ConsoleDivisor(1000), 1193u);
    EXPECT_EQ(Buzzer::ConsoleDivisor(440), 2711u);
    EXPECT_EQ(Buzzer::ConsoleDivisor(0), 0u);
}

TEST(Buzzer, InputEventDeviceGetsToneEvents)
{
    int pipeFds[2];
    // Non-blocking, so a missing event makes the read below fail and not hang.
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    Buzzer buzzer;
    // The buzzer now owns the write end, so the test closes only the read end.
    buzzer.Attach(pipeFds[1], Buzzer::BeepType::InputEvent);
    buzzer.Start(440);
    buzzer.Stop();

    // Room for one event more than expected, so that a surplus event would change the size read.
    struct input_event events[3] {};
    ASSERT_EQ(::read(pipeFds[0], events, sizeof(events)), static_cast<ssize_t>(2 * sizeof(input_event)));
    // 0x12 is EV_SND and code 2 is SND_TONE.
    EXPECT_EQ(events[0].type, 0x12);
    EXPECT_EQ(events[0].code, 2);
    EXPECT_EQ(events[0].value, 440);
    EXPECT_EQ(events[0].input_event_sec, 0);
    EXPECT_EQ(events[1].type, 0x12);
    EXPECT_EQ(events[1].code, 2);
    EXPECT_EQ(events[1].value, 0);
    ::close(pipeFds[0]);
}

TEST(Buzzer, MissingDeviceStaysSilent)
{
    testing::TempDir dir;
    testing::LogCapture log;
    Buzzer buzzer;
    buzzer.Init(dir / "tty");
    EXPECT_EQ(buzzer.GetBeepType(), Buzzer::BeepType::None);
    buzzer.Start(1000);
    buzzer.Stop();
    EXPECT_EQ(log.Count("Cannot open console for beep: " + (dir / "tty")), 1);
    // The single entry is the one from Init; Start and Stop log nothing without a device.
    EXPECT_EQ(log.Entries().size(), 1u);
}

// /dev/null opens but is no regular file and rejects the sound query, which leaves the console
// type. Each tone ioctl then fails and is logged.
TEST(Buzzer, DeviceAnsweringNothingIsAConsoleThatFailsLoudly)
{
    testing::LogCapture log;
    Buzzer buzzer;
    buzzer.Init("/dev/null");
    EXPECT_EQ(buzzer.GetBeepType(), Buzzer::BeepType::Console);
    EXPECT_TRUE(log.Contains("Beep type: console"));
    buzzer.Start(1000);
    buzzer.Start(440);
    buzzer.Stop();
    EXPECT_EQ(log.Count("Cannot start beep"), 2);
    EXPECT_EQ(log.Count("Cannot stop beep"), 1);
}

TEST(Buzzer, APlainFileRecordsTheTonesOfThisRunOnly)
{
    testing::TempDir dir;
    // Old content that Init has to remove before the first tone.
    dir.WriteFile("buzzer", "tone 1 of an earlier run\n");
    testing::LogCapture log;
    Buzzer buzzer;
    buzzer.Init(dir / "buzzer");
    EXPECT_EQ(buzzer.GetBeepType(), Buzzer::BeepType::Record);
    buzzer.Start(1000);
    buzzer.Start(440);
    buzzer.Stop();
    EXPECT_EQ(dir.ReadFile("buzzer"), "tone 1000\ntone 440\nsilence\n");
    EXPECT_EQ(log.Count("Cannot"), 0);
}

}  // namespace
}  // namespace kesto
