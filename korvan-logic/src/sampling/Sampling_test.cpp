/*
 * Tests the result transitions, the course of a run in WritableSamplingStatus, and the text and
 * JSON forms of SamplingSummary. Two global variables replace the wall clock and the monotonic
 * clock; PinnedTimeZone installs them together with the Zurich time zone and takes them out again
 * at the end of a test, so tests that check run times hold one from their first line. The Point
 * and Summary helpers build records with fixed values, and LogCapture makes the log lines
 * checkable. Several expected texts are exact, so a change of format must be made here too.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "head_generated.h"
#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/sampling/SamplingResultController.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan {
namespace {

using R = SamplingResult;
using Head::ExceptionType;

// 2023-11-14 22:13:20 UTC, 23:13:20 in Zurich.
kesto::DateTime gNow = 1700000000;
// Reads the global at each call, so a test moves time on by changing gNow.
kesto::DateTime TestClock()
{
    return gNow;
}
// Has no relation to the wall time: a monotonic clock counts from an arbitrary origin, and
// differences are what matter.
kesto::DateTime gMonotonic = 5000;
kesto::DateTime TestMonotonicClock()
{
    return gMonotonic;
}
// The status keeps local wall time as if it were UTC. Zurich is one hour ahead in November, hence
// the 3600 seconds.
constexpr kesto::DateTime kZurichNowAsUtc = 1700000000 + 3600;

// Pins the time zone and both clocks for the lifetime of the object. It changes the environment
// and static state of the whole process, so tests that use it must not run at the same time in one
// process.
class PinnedTimeZone {
public:
    PinnedTimeZone()
    {
        if (const char* old = getenv("TZ")) {
            // Copied into a string because the pointer from getenv may become invalid once setenv
            // changes the variable.
            old_ = old;
        }
        setenv("TZ", "Europe/Zurich", 1);
        // Makes the C library take over the changed variable; the destructor needs the same call
        // after putting the old value back.
        tzset();
        WritableSamplingStatus::SetClock(&TestClock);
        WritableSamplingStatus::SetMonotonicClock(&TestMonotonicClock);
    }
    ~PinnedTimeZone()
    {
        // Takes the test clocks out, so no later test runs on the globals of this file.
        WritableSamplingStatus::SetClock(nullptr);
        WritableSamplingStatus::SetMonotonicClock(nullptr);
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            // A variable that was unset has to be unset again; setting it to an empty text would
            // mean something else to the C library.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Has no value when TZ was not set before, which differs from set but empty.
    std::optional<std::string> old_;
};

TEST(SamplingResultTest, TheTransitionSetHoldsExactlyTheFortyForwardPairs)
{
    // Counts the allowed moves among the 11 times 11 pairs, so a pair added by accident fails the
    // test even if no single case below names it.
    int allowed = 0;
    for (int from = 0; from <= 10; ++from) {
        for (int to = 0; to <= 10; ++to) {
            const SamplingResultController controller(static_cast<R>(from));
            allowed += controller.CanTransitionTo(static_cast<R>(to)) ? 1 : 0;
            // Nothing leads back to not set, and the final four lead nowhere.
            if (to == 0 || from >= 7 || from == to) {
                EXPECT_FALSE(controller.CanTransitionTo(static_cast<R>(to))) << from << "->" << to;
            }
        }
    }
    // By starting result: 6 from UNKNOWN, 6 from INITIALIZED, 8 from STARTED, 6 from WARNING, 6
    // from SUCCESS, 5 from SUCCESS_WITH_WARNING and 3 from FAILED.
    EXPECT_EQ(allowed, 40);

    struct Case {
        R from;
        R to;
        // What TransitionTo returns. For UNKNOWN to UNKNOWN that is true although the set has no
        // such pair, since staying put counts as success.
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{R::WARNING, R::SUCCESS, false},
                                           {R::WARNING, R::SUCCESS_WITH_WARNING, true},
                                           {R::SUCCESS, R::SUCCESS_WITH_WARNING, true},
                                           {R::FAILED, R::ABORTED, false},
                                           {R::FAILED, R::FAILED_ON_HEAD_ERROR, true},
                                           {R::UNKNOWN, R::STARTED, false},
                                           {R::UNKNOWN, R::ABORTED, true},
                                           {R::UNKNOWN, R::FAILED_USER_INDICATED, true},
                                           {R::UNKNOWN, R::UNKNOWN, true},
                                           {R::ABORTED, R::UNKNOWN, false}}) {
        SamplingResultController controller(c.from);
        EXPECT_EQ(controller.TransitionTo(c.to), c.accepted)
            << SamplingResultToString(c.from) << "->" << SamplingResultToString(c.to);
        // A refused move must leave the old result in place.
        EXPECT_EQ(controller.GetResult(), c.accepted ? c.to : c.from);
    }
}

TEST(SamplingResultTest, TextsAndLogLines)
{
    // 11 is one past the last result and must not index beyond the text array.
    EXPECT_EQ(SamplingResultToString(static_cast<R>(11)), "UNKNOWN");
    EXPECT_EQ(SamplingResultToString(R::SUCCESS_WITH_WARNING), "SUCCESS_WITH_WARNING");
    EXPECT_EQ(SamplingResultFromString("ABORTED"), R::ABORTED);
    // The lookup is case-sensitive, so a lower-case text matches nothing.
    EXPECT_EQ(SamplingResultFromString("success"), R::UNKNOWN);
    EXPECT_EQ(SamplingResultFromString("UNKNOWN"), R::UNKNOWN);
    EXPECT_TRUE(IsFailedSamplingResult(R::FAILED_TO_START_HEAD));
    EXPECT_FALSE(IsFailedSamplingResult(R::FAILED_USER_INDICATED));

    kesto::testing::LogCapture log;
    // A controller built without argument starts at UNKNOWN. The three calls produce one log line
    // of each kind: unchanged, moved and refused.
    SamplingResultController controller;
    controller.TransitionTo(R::UNKNOWN);
    controller.TransitionTo(R::INITIALIZED);
    // Refused because a run has to pass through STARTED before it can succeed.
    controller.TransitionTo(R::SUCCESS);
    EXPECT_TRUE(log.Contains("Already correct sampling result: UNKNOWN"));
    EXPECT_TRUE(log.Contains("Transtion from UNKNOWN to INITIALIZED"));
    EXPECT_TRUE(log.Contains("Forbidden transition from INITIALIZED to SUCCESS"));
}

// A calibration point with a fixed lid type. Mode 0 is SLPM; the text test passes mode 1 to get
// "LPM".
std::shared_ptr<gas::CalibrationPoint> Point(float flow = 100.0F, int mode = 0)
{
    return std::make_shared<gas::CalibrationPoint>("Lid A", flow, mode, 2);
}

// Takes several independent runs through one clock setting. The log is shared between them and
// cleared once, before the warning checks.
TEST(WritableSamplingStatusTest, RunsEndWithTheRightResultAndTimes)
{
    const PinnedTimeZone zone;
    kesto::testing::LogCapture log;

    WritableSamplingStatus aborted;
    // Aborting a run that never started sets the start time as well, to the same moment as the
    // end, and logs that it was missing.
    aborted.Abort();
    EXPECT_TRUE(aborted.IsAborted());
    EXPECT_EQ(aborted.startTime, kZurichNowAsUtc);
    EXPECT_EQ(aborted.endTime, kZurichNowAsUtc);
    EXPECT_TRUE(log.Contains("Start time was not set before setting end time"));

    const gas::Exception exception{ExceptionType::kBlowerOverHeat, Head::DeviceState{}, "hot", std::nullopt};
    WritableSamplingStatus beforeStart;
    beforeStart.SetParameters(std::chrono::seconds(10), 1000.0F, Point(), std::chrono::seconds(0), 1);
    beforeStart.FailOnHeadException(exception);
    // The parameters are set but Start was not called, so the exception counts as a failure to
    // start the head.
    EXPECT_EQ(beforeStart.result->GetResult(), R::FAILED_TO_START_HEAD);
    // The error code is the same before and after the start; the result is what tells the two
    // apart.
    EXPECT_EQ(beforeStart.errorCode, static_cast<kesto::ErrorCode>(-82047));

    WritableSamplingStatus afterStart;
    afterStart.SetParameters(std::chrono::seconds(10), 1000.0F, Point(), std::chrono::seconds(0), 1);
    afterStart.Start();
    afterStart.FailOnHeadException(exception);
    EXPECT_EQ(afterStart.result->GetResult(), R::FAILED_ON_HEAD_ERROR);
    EXPECT_EQ(afterStart.errorCode, static_cast<kesto::ErrorCode>(-82047));
    EXPECT_EQ(afterStart.headException->message, "hot");

    WritableSamplingStatus early;
    early.SetParameters(std::chrono::seconds(0), 100.0F, Point(), std::chrono::seconds(0), 1);
    // Success straight from INITIALIZED is refused, and a refused success must not set an end time
    // either.
    early.Success();
    EXPECT_EQ(early.endTime, 0);
    EXPECT_TRUE(log.Contains("Could not transition to success from INITIALIZED"));

    WritableSamplingStatus cycles;
    // A note alone leaves a status unused, while a scanned barcode makes it used.
    EXPECT_TRUE(cycles.IsUnused());
    cycles.SetSamplingNote("note");
    EXPECT_TRUE(cycles.IsUnused());
    cycles.SetLidBarcode("L1");
    EXPECT_FALSE(cycles.IsUnused());
    cycles.SetParameters(std::chrono::seconds(0), 100.0F, Point(), std::chrono::seconds(60), 3);
    // Start begins the first of three cycles and each Continue the next: after one Continue the
    // third is still to come, after two none is left.
    cycles.Start();
    cycles.Continue();
    EXPECT_TRUE(cycles.HasRemainingCycles());
    cycles.Continue();
    EXPECT_FALSE(cycles.HasRemainingCycles());
    // Clears the lines of the runs above, so the next two checks see just what the warnings log.
    log.Clear();
    cycles.Warning(ExceptionType::kLidNotDetected);
    EXPECT_FALSE(log.Contains("Unexpected warning occured"));
    // A blower overheat is not expected as a warning and is logged with its type number, 22, yet
    // it is still kept in the set checked below.
    cycles.Warning(ExceptionType::kBlowerOverHeat);
    EXPECT_TRUE(log.Contains("Unexpected warning occured: 22"));
    cycles.Success();
    // The warnings moved the run to WARNING, from where success leads to SUCCESS_WITH_WARNING.
    EXPECT_EQ(cycles.result->GetResult(), R::SUCCESS_WITH_WARNING);
    EXPECT_EQ(*cycles.warnings, (std::set<ExceptionType>{ExceptionType::kBlowerOverHeat, ExceptionType::kLidNotDetected}));
    EXPECT_EQ(cycles.endTime, kZurichNowAsUtc);
}

// The wall clock set while the head draws: the run lasts what the monotonic
// clock says, and the step is in its record. Drift within a second is none.
TEST(WritableSamplingStatusTest, AClockStepDuringARunIsRecordedAndTheDurationIsTheMonotonicOne)
{
    const PinnedTimeZone zone;
    const struct {
        // How far the wall clock is set during the run, in seconds. The next field is the step
        // expected in the record, unset when the drift is too small to count.
        kesto::DateTime step;
        std::optional<kesto::DateTime> recorded;
    } cases[] = {{24 * 3600, 24 * 3600}, {-3600, -3600}, {1, std::nullopt}, {-1, std::nullopt}, {0, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // Both globals are saved here and put back before the checks, so each case starts from the
        // same time.
        const kesto::DateTime wall = gNow;
        const kesto::DateTime monotonic = gMonotonic;
        WritableSamplingStatus run;
        run.SetParameters(std::chrono::seconds(0), 1000.0F, Point(), std::chrono::seconds(0), 1);
        run.Start();
        // The wall clock moves by the 300 seconds of the run plus the step, the monotonic clock by
        // 300 alone. For a step of 86400 the wall clock shows 86700, and the surplus over the
        // monotonic clock is the step.
        gNow += 300 + c.step;
        gMonotonic += 300;
        run.Success();
        gNow = wall;
        gMonotonic = monotonic;
        // Must be 300 in each case, also with the wall clock set back an hour, where plain wall
        // times would give -3300.
        EXPECT_EQ(run.endTime - run.startTime, 300);
        EXPECT_EQ(run.clockStep, c.recorded);
        const SamplingSummary record(run, "SN1", "Lab", {"Olga", "Admin"}, "olga", "Europe/Zurich",
                                     kesto::UserType::kOperator);
        const std::string stored = record.ToJsonString();
        // An ordinary run's record keeps the form older readers know.
        EXPECT_EQ(stored.find("clock_step") != std::string::npos, c.recorded.has_value()) << stored;
        // The drawn volume was not set on this record, so its member must be missing too.
        EXPECT_EQ(stored.find("volume_drawn"), std::string::npos);
        // Reads the stored text back, so the step has to survive as a whole number and the times
        // to the second.
        const SamplingSummary back(stored);
        EXPECT_EQ(back.clockStep, c.recorded);
        EXPECT_EQ(back.endTime - back.startTime, 300);
    }
    // The drawn volume kept for a run under way reads back too.
    WritableSamplingStatus underWay;
    underWay.SetParameters(std::chrono::seconds(0), 1000.0F, Point(), std::chrono::seconds(0), 1);
    underWay.Start();
    // Built while the run is still started, as a record of a run that has not ended.
    SamplingSummary kept(underWay, "SN1", "Lab", {"Olga", "Admin"}, "olga", "Europe/Zurich",
                         kesto::UserType::kOperator);
    // 512.5 is exact in binary and has a single decimal, so rounding to tenths cannot change it
    // and the comparison can be exact.
    kept.volumeDrawn = 512.5F;
    EXPECT_EQ(SamplingSummary(kept.ToJsonString()).volumeDrawn, 512.5F);
}

// A head exception after the head has run is a failure on the head, and a
// warning never reopens a run that has ended.
TEST(WritableSamplingStatusTest, LateHeadExceptionsAndWarningsKeepTheRunsOutcome)
{
    const PinnedTimeZone zone;
    const gas::Exception exception{ExceptionType::kBlowerOverHeat, Head::DeviceState{}, "hot", std::nullopt};
    struct Case {
        const char* name;
        // Brings the run to the point at which the head exception arrives.
        std::function<void(WritableSamplingStatus&)> before;
        R result;
    };
    const Case cases[] = {
        {"after a warning", [](WritableSamplingStatus& s) { s.Start(); s.Warning(ExceptionType::kLidNotDetected); },
         R::FAILED_ON_HEAD_ERROR},
        {"between two cycles after a warning",
         [](WritableSamplingStatus& s) {
             s.Start();
             s.Warning(ExceptionType::kLidNotDetected);
             // After Start, a warning and a Continue, the run is in its second cycle. The earlier
             // start must still be known, or the exception would count as a failed start.
             s.Continue();
         },
         R::FAILED_ON_HEAD_ERROR},
        {"after an error of a started run", [](WritableSamplingStatus& s) { s.Start(); s.Fail(kesto::ErrorCode(-81000)); },
         R::FAILED_ON_HEAD_ERROR},
        {"before the start", [](WritableSamplingStatus&) {}, R::FAILED_TO_START_HEAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WritableSamplingStatus status;
        // Three cycles, so that the case with Continue has a further cycle to go to.
        status.SetParameters(std::chrono::seconds(0), 100.0F, Point(), std::chrono::seconds(0), 3);
        c.before(status);
        status.FailOnHeadException(exception);
        EXPECT_EQ(status.result->GetResult(), c.result);
        // In the case with an earlier error this code has to replace the -81000 that Fail set.
        EXPECT_EQ(status.errorCode, static_cast<kesto::ErrorCode>(-82047));
    }

    // SUCCESS is the telling case: the transition set allows the move to SUCCESS_WITH_WARNING, so
    // the status itself has to hold the result back.
    for (const R end : {R::FAILED, R::FAILED_ON_HEAD_ERROR, R::ABORTED, R::SUCCESS}) {
        SCOPED_TRACE(SamplingResultToString(end));
        WritableSamplingStatus status;
        // Puts the run at its end directly, without taking it through a whole course for each
        // result.
        status.result = std::make_shared<SamplingResultController>(end);
        kesto::testing::LogCapture log;
        status.Warning(ExceptionType::kLidNotDetected);
        EXPECT_EQ(status.result->GetResult(), end);
        // The late warning is still recorded, although it no longer affects the result.
        EXPECT_EQ(status.warnings->count(ExceptionType::kLidNotDetected), 1U);
        // No such line means that the move was not even tried, rather than tried and refused.
        EXPECT_FALSE(log.Contains("Forbidden transition"));
    }
}

// Builds a record with the given result, warning type numbers and head exception. The other values
// are fixed, and the start and end times are left for the test to set.
SamplingSummary Summary(R result, std::set<int> warnings = {}, std::optional<int> exception = std::nullopt)
{
    WritableSamplingStatus status;
    status.result = std::make_shared<SamplingResultController>(result);
    if (!warnings.empty()) {
        for (const int w : warnings) {
            status.warnings->insert(static_cast<ExceptionType>(w));
        }
    } else {
        // Drops the set altogether, so cases without warnings also cover a null pointer, not just
        // an empty set.
        status.warnings.reset();
    }
    if (exception) {
        status.headException = gas::Exception{static_cast<ExceptionType>(*exception), {}, "boom", std::nullopt};
    }
    status.calibrationPoint = Point();
    return SamplingSummary(status, "SN1", "Room 1", {"Olga", "Admin"}, "olga", "Europe/Zurich",
                           kesto::UserType::kUserAdmin);
}

TEST(SamplingSummaryTest, ExportStatusNamesWarningsAndHeadExceptions)
{
    struct Case {
        SamplingSummary summary;
        std::string text;
    };
    // Warnings are added to -82047 and exceptions subtracted from it: 27 gives -82020, 28 gives
    // -82019, 22 gives -82069 and 5 gives -82052.
    const std::vector<Case> cases{
        {Summary(R::SUCCESS_WITH_WARNING, {27, 28}), "SUCCESS_WITH_W-82020_W-82019"},
        {Summary(R::SUCCESS_WITH_WARNING), "SUCCESS_WITH_WARNING"},
        {Summary(R::WARNING), "WARNING"},
        {Summary(R::FAILED_ON_HEAD_ERROR, {}, 22), "FAILED_ON_HEAD_ERROR_E-82069"},
        {Summary(R::FAILED_TO_START_HEAD, {}, 5), "FAILED_TO_START_HEAD_E-82052"},
        {Summary(R::FAILED), "FAILED"},
        {Summary(R::ABORTED), "ABORTED"},
        {Summary(R::UNKNOWN), "UNKNOWN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetExportStatusText(c.summary), c.text);
    }
}

TEST(SamplingSummaryTest, TextFormsOfARecord)
{
    // The warnings are given out of order; the JSON below lists 5 before 27 because a set sorts
    // them.
    auto summary = Summary(R::FAILED_ON_HEAD_ERROR, {27, 5}, 30);
    summary.startTime = 1700000000;
    summary.endTime = 1700000600;
    summary.volume = 1000.0F;
    summary.cycles = 2;
    summary.initialDelay = std::chrono::seconds(10);
    summary.interCycleDelay = std::chrono::seconds(60);
    // Written as "28 LPM" in both texts, since flow rates are rounded to whole numbers.
    summary.calibrationPoint = Point(28.4F, 1);
    summary.plateBarcode = "P1";
    // Set but empty: the JSON has "lid_sn" with an empty text, while ToString leaves it out. The
    // location was never set and appears in neither.
    summary.lidBarcode = "";
    // Members come sorted by name. The exception's type name is empty because the enum has no name
    // for 30, so the number is what identifies it.
    EXPECT_EQ(summary.ToJsonString(),
              "{\n\t\"cycles\" : 2,\n\t\"end_time\" : \"2023-11-14 22:23:20\",\n\t\"exception_message\" : \"boom\",\n"
              "\t\"exception_type\" : \"\",\n\t\"exception_type_number\" : 30,\n\t\"flowrate\" : \"28 LPM\",\n"
              "\t\"initial_delay\" : \"10 s\",\n\t\"inter_delay\" : \"60 s\",\n\t\"label\" : \"Room 1\",\n"
              "\t\"lid_sn\" : \"\",\n\t\"lid_type\" : \"Lid A\",\n\t\"plate_sn\" : \"P1\",\n\t\"sn\" : \"SN1\",\n"
              "\t\"start_time\" : \"2023-11-14 22:13:20\",\n\t\"status\" : \"FAILED_ON_HEAD_ERROR\",\n"
              "\t\"timezone\" : \"Europe/Zurich\",\n\t\"username\" : \"Admin, Olga (olga)\",\n"
              "\t\"userrole\" : \"UserAdmin\",\n\t\"volume\" : \"1000 SL\",\n\t\"warning_numbers\" : \n\t[\n\t\t5,\n"
              "\t\t27\n\t]\n}");
    // lid_type is empty here although the JSON has "Lid A": this text uses the record's own field,
    // which the helper does not fill. The status shows the exception code, -82047 - 30 = -82077,
    // and not the warnings.
    EXPECT_EQ(summary.ToString(),
              "start_time: 2023-11-14 22:13:20, end_time: 2023-11-14 22:23:20, timezone: Europe/Zurich, "
              "username: Admin, Olga (olga), userrole: User Administrator, volume: 1000 SL, cycles: 2, "
              "inter_delay: 60 s, flowrate: 28 LPM, initial_delay: 10 s, lid_type: , status: "
              "FAILED_ON_HEAD_ERROR_E-82077, sn: SN1, label: Room 1, plate_sn: P1");

    const SamplingSummary back(summary.ToJsonString());
    EXPECT_EQ(back.GetUserText(), "Admin, Olga (olga)");
    EXPECT_EQ(back.userType, kesto::UserType::kUserAdmin);
    EXPECT_EQ(back.GetFlowRateText(), "28 LPM");
    EXPECT_EQ(back.volume, 1000.0F);
    EXPECT_EQ(back.initialDelay, std::chrono::seconds(10));
    // Reading fills this field from the stored lid type, so it is set now although it was empty in
    // the record written.
    EXPECT_EQ(back.lidType, "Lid A");
    EXPECT_EQ(back.lidBarcode, "");
    // The location was missing from the JSON and reads back as an empty text, not as unset.
    EXPECT_EQ(back.locationBarcode, "");
    EXPECT_EQ(back.headException->type, static_cast<ExceptionType>(30));
    EXPECT_EQ(*back.warnings, (std::set<ExceptionType>{static_cast<ExceptionType>(5), ExceptionType::kAgarNotDetected}));
}

TEST(SamplingSummaryTest, ReadingOddTextsGivesDefaultsAndLogLines)
{
    kesto::testing::LogCapture log;
    struct Case {
        std::string json;
        std::function<void(const SamplingSummary&)> check;
        // One line that reading this text must log. A case may log more than that.
        std::string logged;
    };
    const std::vector<Case> cases{
        {R"({"volume": "1000 L", "initial_delay": "10 min", "inter_delay": "x s", "username": "Undefined"})",
         [](const SamplingSummary& s) {
             // "1000 L" lacks the "SL" the reader looks for, and "10 min" is not in seconds; both
             // fall back to zero.
             EXPECT_EQ(s.volume, 0.0F);
             EXPECT_EQ(s.initialDelay, std::chrono::seconds(0));
             EXPECT_EQ(s.uniqueName, "");
             EXPECT_EQ(s.GetUserText(), "Undefined");
         },
         "Time not in seconds"},
        {R"({"inter_delay": "x s"})", [](const SamplingSummary&) {}, "Failed to convert string to time"},
        {R"({"username": "Olga"})", [](const SamplingSummary&) {}, "Failed to extract name from string"},
        // Not JSON: no result and no calibration point, yet every text form works.
        {"not json",
         [](const SamplingSummary& s) {
             // Parsing stopped before the result was made, so it is null, and the texts have to
             // cope with that. The label is set before parsing and is therefore an empty text.
             EXPECT_FALSE(s.result);
             EXPECT_EQ(s.label, "");
             EXPECT_NE(s.ToString().find("flowrate: , initial_delay"), std::string::npos);
             EXPECT_NE(s.ToString().find("status: UNKNOWN"), std::string::npos);
             EXPECT_NE(s.ToWebJson().find("\"lid_type\" : \"\""), std::string::npos);
         },
         "Exception while parsing: not json"},
    };
    for (const auto& c : cases) {
        // Without this a line logged by an earlier case could satisfy the check of a later one.
        log.Clear();
        const SamplingSummary summary(c.json);
        c.check(summary);
        EXPECT_TRUE(log.Contains(c.logged)) << c.json;
    }
    // A run recorded for nobody reads back without a fault.
    log.Clear();
    EXPECT_EQ(SamplingSummary(R"({"username": "Undefined"})").GetUserText(), "Undefined");
    EXPECT_FALSE(log.Contains("Failed to extract name from string"));
}

// Stored records are read back number by number as a stream reads them, and
// their numbers written as "%.0f" writes them, whatever does the reading and
// the writing.
TEST(SamplingSummaryTest, NumbersAreReadAndWrittenAsAStreamAndPrintfDo)
{
    // Covers blanks in odd places, signs, a missing number or word, a fraction, a hexadecimal
    // look-alike and a number too large for 64 bits.
    const std::string texts[] = {"60 s",   "  60 \t s ", "+60 s", "-5 s",  "+-5 s", "60s",    "60",
                                 "",       "x s",         "s",     "+ 5 s", "0x10 s", "28.4 LPM",
                                 "28 LPM", "28LPM",       "99999999999999999999 s"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // The stream is the reference here: the expected values come from it, not from a table.
        // For "28.4 LPM" it reads 28 and the word ".4", so a flow rate of 28 is expected.
        std::istringstream in(text);
        long long value = 0;
        std::string unit;
        const bool read = static_cast<bool>(in >> value >> unit);
        // A delay counts only with the unit "s", while the flow rate below takes the number
        // whatever the word is.
        const long long seconds = read && unit == "s" ? value : 0;
        // The same text goes into both members, so one record checks both readers, which use
        // different integer types.
        const SamplingSummary summary(R"({"inter_delay": ")" + text + R"(", "flowrate": ")" + text + "\"}");
        EXPECT_EQ(summary.interCycleDelay.count(), seconds);
        // Stops the test here if the record was not read to that point, since the next line uses
        // the pointer.
        ASSERT_TRUE(summary.calibrationPoint);
        EXPECT_EQ(summary.calibrationPoint->GetFlowRate(), read ? static_cast<float>(value) : 0.0F);
    }
    // Holds the ties 0.5, 1.5 and 2.5, where the rounding rule shows, a negative zero, whose sign
    // is printed, and 3.4e38, close to the largest float, for the longest text.
    for (const double value : {0.0, -0.0, 0.5, 1.5, 2.5, 28.4, 999.5, 1000.0, -3.7, 3.4e38}) {
        SCOPED_TRACE(value);
        char printed[64];
        SamplingSummary summary("{}");
        summary.volume = static_cast<float>(value);
        // The value goes through float first, as the volume does; 28.4 as a double is not quite
        // the same number.
        std::snprintf(printed, sizeof printed, "%.0f SL", static_cast<double>(static_cast<float>(value)));
        EXPECT_EQ(summary.GetVolumeText(), printed);
    }
}

}  // namespace
}  // namespace korvan
