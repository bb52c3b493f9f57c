/*
 * Pins down the life of a single SettingsValue: its current value, the last validated value, and
 * whether a change between them waits for a decision. SetValue or FromJson moves the current
 * value, AcceptChange or RejectChange settles what waits, and the signals report both kinds of
 * step. Tests attach a SignalLog before acting and compare what Take returns. Since Take also
 * empties the log, a call whose result is dropped merely clears earlier events so that the next
 * check sees one step alone.
 */
#include "kesto-settings/SettingsValue.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>

#include "SettingsTestSupport.h"

using kesto::SettingsValue;
using kesto::testing::ParseJson;
using kesto::testing::SignalLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// GoogleTest builds a new fixture for each test, so no queued signal crosses from one test's loop_
// into another's.
class SettingsValueTest : public kesto::testing::SettingsLoopTest {};

TEST_F(SettingsValueTest, ChangesWaitUntilBackAtTheValidatedValue)
{
    SettingsValue<int> value(1, loop_);
    SignalLog log;
    log.Watch(value);
    value.EnableValidation();

    value.SetValue(2);
    EXPECT_TRUE(value.HasUnvalidatedChange());
    EXPECT_EQ(value.GetValue(), 2);
    EXPECT_EQ(value.GetValidatedValue(), 1);

    // A second change moves only the current value; the validated one stays 1, so a rejection
    // would skip the intermediate 2.
    value.SetValue(3);
    EXPECT_TRUE(value.HasUnvalidatedChange());
    EXPECT_EQ(value.GetValidatedValue(), 1);

    value.SetValue(3);  // equal: nothing at all
    // Returning to the validated value ends the wait without any decision, which is why no user
    // appears among the events. Four SetValue calls give three pairs, as the equal one is silent.
    value.SetValue(1);
    EXPECT_FALSE(value.HasUnvalidatedChange());
    EXPECT_THAT(log.Take(), ElementsAre("1->2", "changed", "2->3", "changed", "3->1", "changed"));
}

TEST_F(SettingsValueTest, RejectRestoresTheValidatedValueWithSignalsInOrder)
{
    SettingsValue<std::string> value("old", loop_);
    SignalLog log;
    log.Watch(value);
    value.EnableValidation();
    value.SetValue("new");
    log.Take();

    value.RejectChange("anna");
    EXPECT_EQ(value.GetValue(), "old");
    EXPECT_FALSE(value.HasUnvalidatedChange());
    // The decision is announced before the value moves back, so a slot learns who rejected before
    // it sees "new->old".
    EXPECT_THAT(log.Take(), ElementsAre("anna:rejected", "new->old", "changed"));

    value.RejectChange("anna");  // nothing waits
    EXPECT_THAT(log.Take(), IsEmpty());
}

TEST_F(SettingsValueTest, AcceptAnnouncesOnlyAWaitingChange)
{
    SettingsValue<bool> value(false, loop_);
    SignalLog log;
    log.Watch(value);

    // Nothing waits here, so accepting must not announce a decision that nobody took.
    value.AcceptChange("anna");
    EXPECT_THAT(log.Take(), IsEmpty());

    value.EnableValidation();
    value.SetValue(true);
    log.Take();
    value.AcceptChange("anna");
    EXPECT_TRUE(value.GetValue());
    EXPECT_FALSE(value.HasUnvalidatedChange());
    // Accepting leaves the current value alone, so no change event follows the decision.
    EXPECT_THAT(log.Take(), ElementsAre("anna:accepted"));

    value.AcceptChange("anna");
    EXPECT_THAT(log.Take(), IsEmpty());
}

TEST_F(SettingsValueTest, ChangeWithoutValidationKeepsAWaitingChange)
{
    SettingsValue<int> value(1, loop_);
    value.EnableValidation();
    value.SetValue(2);
    // Switching validation off does not settle the change already waiting: 3 becomes current, yet
    // 1 remains the validated value, and the rejection returns to it even though validation is
    // off.
    value.DisableValidation();
    value.SetValue(3);
    EXPECT_TRUE(value.HasUnvalidatedChange());
    EXPECT_EQ(value.GetValidatedValue(), 1);
    value.RejectChange("anna");
    EXPECT_EQ(value.GetValue(), 1);
}

TEST_F(SettingsValueTest, DisabledSignalsSilenceChangesButNotDecisions)
{
    SettingsValue<int> value(1, loop_);
    SignalLog log;
    log.Watch(value);
    value.EnableValidation();
    // Mutes the value's change events only. Behind the silence it goes 1, 2, back to 1, then 3,
    // while both decisions are still announced.
    value.DisableSignals();
    value.SetValue(2);
    value.RejectChange("anna");
    value.SetValue(3);
    value.AcceptChange("bert");
    EXPECT_THAT(log.Take(), ElementsAre("anna:rejected", "bert:accepted"));

    value.EnableSignals();
    // The event starts from 3, which shows that the muted changes took effect; none of them is
    // delivered late.
    value.SetValue(4);
    EXPECT_THAT(log.Take(), ElementsAre("3->4", "changed"));
}

TEST_F(SettingsValueTest, FloatsCompareAfterConversion)
{
    SettingsValue<float> value(0.1F, loop_);
    SignalLog log;
    log.Watch(value);
    // The JSON number is a double, and 0.1 differs from 0.1F widened to double. Narrowing it
    // before the comparison makes the two equal; comparing as doubles would report a change on
    // each read.
    value.FromJson(ParseJson("0.1"));
    EXPECT_THAT(log.Take(), IsEmpty());
}

// A number the file could not hold again never enters the tree: neither set
// directly nor read from a file, for a plain float and inside a record.
TEST_F(SettingsValueTest, NonFiniteAndOutOfRangeFloatsAreRefusedOnSetAndOnRead)
{
    // NaN is unequal even to itself, so the equality check alone would take it for a change each
    // time.
    const float refused[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    SettingsValue<float> value(0.5F, loop_);
    SettingsValue<kesto::Volume> volume(kesto::Volume{true, 2.0F}, loop_);
    SignalLog log;
    log.Watch(value);
    // With validation on, a refused number that got through would also leave a waiting change
    // behind.
    value.EnableValidation();
    for (const float number : refused) {
        SCOPED_TRACE(number);
        EXPECT_FALSE(value.SetValue(number));
        EXPECT_FALSE(value.SetValidatedValue(number));
        EXPECT_FALSE(volume.SetValue(kesto::Volume{true, number}));
    }
    // 3.5e38 is an ordinary double but lies just above the largest float, about 3.4028e38. Reading
    // raises std::out_of_range, whereas setting reports a refusal by returning false.
    for (const char* text : {"1e39", "-1e39", "3.5e38"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(value.FromJson(ParseJson(text)), std::out_of_range);
        EXPECT_THROW(volume.FromJson(ParseJson(std::string(R"({"Enable": true, "Volume": )") + text + "}")),
                     std::out_of_range);
    }
    EXPECT_EQ(value.GetValue(), 0.5F);
    EXPECT_FALSE(value.HasUnvalidatedChange());
    EXPECT_EQ(volume.GetValue().Volume, 2.0F);
    EXPECT_THAT(log.Take(), IsEmpty());

    // Just inside the float range on either side: the limit is what a float can hold, not a
    // smaller bound.
    EXPECT_TRUE(value.SetValue(3.4e38F));
    EXPECT_TRUE(volume.SetValue(kesto::Volume{true, -3.4e38F}));
}

TEST_F(SettingsValueTest, ValidatedJsonIsTheApprovedValue)
{
    SettingsValue<long long> value(5, loop_);
    Json::Value json;
    // With no change waiting, the validated value is the current one.
    value.ValidatedValueToJson(json);
    EXPECT_EQ(json.asInt64(), 5);

    value.EnableValidation();
    // 9000000000 needs more than 32 bits, so this also checks that the wide type survives the way
    // through JSON.
    value.FromJson(ParseJson("9000000000"));
    value.ValidatedValueToJson(json);
    EXPECT_EQ(json.asInt64(), 5);
    value.ToJson(json);
    EXPECT_EQ(json.asInt64(), 9000000000LL);
}

TEST_F(SettingsValueTest, ValidatedJsonEqualToTheCurrentValueStillWaits)
{
    SettingsValue<unsigned int> value(7, loop_);
    SignalLog log;
    log.Watch(value);
    // Reading a validated value marks a change as waiting without comparing: 7 against 7 still
    // needs a decision, though no signal is sent.
    value.ValidatedValueFromJson(ParseJson("7"));
    EXPECT_TRUE(value.HasUnvalidatedChange());
    EXPECT_THAT(log.Take(), IsEmpty());

    value.RejectChange("anna");
    // Restoring does not compare either, so the rejection sends "7->7", where SetValue with an
    // equal value would stay silent.
    EXPECT_THAT(log.Take(), ElementsAre("anna:rejected", "7->7", "changed"));
}

TEST_F(SettingsValueTest, UnconvertibleJsonRaisesAndLeavesTheValue)
{
    SettingsValue<bool> flag(true, loop_);
    EXPECT_THROW(flag.FromJson(ParseJson(R"("yes")")), Json::LogicError);
    EXPECT_TRUE(flag.GetValue());

    SettingsValue<int> number(3, loop_);
    // 4294967296 is 2^32 and does not fit an int; it has to raise rather than wrap round to 0.
    EXPECT_THROW(number.FromJson(ParseJson("4294967296")), Json::LogicError);
    // The conversion must come before the waiting mark is set, or the failed read would leave a
    // change with nothing behind it.
    EXPECT_THROW(number.ValidatedValueFromJson(ParseJson("{}")), Json::LogicError);
    EXPECT_EQ(number.GetValue(), 3);
    EXPECT_FALSE(number.HasUnvalidatedChange());

    SettingsValue<std::string> text("kept", loop_);
    // JsonCpp's own asString would turn null into an empty text and 12 into "12"; a text setting
    // refuses both and keeps its value.
    EXPECT_THROW(text.FromJson(Json::Value()), Json::LogicError);
    EXPECT_THROW(text.FromJson(Json::Value(12)), Json::LogicError);
    EXPECT_EQ(text.GetValue(), "kept");
}

TEST_F(SettingsValueTest, TextIsReadUpToItsFirstNul)
{
    SettingsValue<std::string> text(loop_);
    // The length 5 is needed to get the NUL and "cd" into the JSON text at all, since building a
    // string from the bare literal would stop after "ab".
    text.FromJson(Json::Value(std::string("ab\0cd", 5)));
    EXPECT_EQ(text.GetValue(), "ab");
}

TEST_F(SettingsValueTest, PathsAlwaysAddressTheValueItself)
{
    SettingsValue<int> value(1, loop_);
    // A single value has no children, so it ignores the path: "x" below writes it and {"*", "y"}
    // reads it back.
    EXPECT_TRUE(value.Contains({"any", "deeper"}));
    value.FromJson({"x"}, Json::Value(2));
    Json::Value json;
    value.ToJson({"*", "y"}, json);
    EXPECT_EQ(json.asInt(), 2);
}

TEST_F(SettingsValueTest, CloneKeepsStateAndCallsTheSameSlots)
{
    SettingsValue<int> value(1, loop_);
    SignalLog log;
    log.Watch(value);
    value.EnableValidation();
    value.SetValue(2);
    log.Take();

    // Clone hands back a more general pointer, so the cast is needed to reach the typed calls.
    auto clone = std::dynamic_pointer_cast<SettingsValue<int>>(value.Clone());
    ASSERT_TRUE(clone);
    EXPECT_TRUE(clone->HasUnvalidatedChange());
    EXPECT_EQ(clone->GetValidatedValue(), 1);
    // The log was attached to the original alone, yet it hears the clone change: the slots were
    // taken over. The values are separate, so the original stays at 2.
    clone->SetValue(5);
    EXPECT_EQ(value.GetValue(), 2);
    EXPECT_THAT(log.Take(), ElementsAre("2->5", "changed"));
}

}  // namespace
