/*
 * Exercises the record of component serial numbers and usage times against a real JSON file in a
 * temporary directory. The fixture joins a ComponentsInfo to a shared JsonFile, a recording audit
 * trail and a loop with virtual time. Tests move the clock, send power or charging events, let the
 * loop run dry and then read the file back through a second JsonFile. Events reach the record
 * through the main loop, so RunUntilIdle has to come before a check of their effect, whereas
 * setters and the reset answer at once with a SetResult.
 */
#include "korvan-logic/settings/ComponentRecords.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"

namespace {

using korvan::ComponentsInfo;
using kesto::PowerEvent;
using namespace std::chrono_literals;
// kSet also answers a call that repeats the stored value. kInvalid stands for an unknown component
// or a malformed serial number, kNotSaved for an acceptable change that the file could not store.
constexpr auto kSet = ComponentsInfo::SetResult::kSet;
constexpr auto kInvalid = ComponentsInfo::SetResult::kInvalid;
constexpr auto kNotSaved = ComponentsInfo::SetResult::kNotSaved;

class ComponentsInfoTest : public ::testing::Test {
protected:
    // Only the target of writes is set here and nothing is loaded, so a test that needs stored
    // values has to load them into file_ before it calls Make.
    ComponentsInfoTest() { file_->SetWritableFile(path_); }

    // The record gets a clock that follows the virtual loop in whole seconds. Usage is the
    // difference of two readings, so the added 1000 cancels out: a period from 1010 to 1110 counts
    // 100. The clock captures the fixture, which therefore has to outlive the record.
    std::unique_ptr<ComponentsInfo> Make()
    {
        return std::make_unique<ComponentsInfo>(file_, audit_, loop_, [this] {
            return std::chrono::duration_cast<std::chrono::seconds>(loop_->Now()).count() + 1000;
        });
    }

    // The file as it is on disk.
    Json::Value OnDisk()
    {
        // A fresh JsonFile is used for each look, so the answer comes from the disk and not from
        // the document that file_ shares with the record.
        kesto::JsonFile file(&reports_);
        file.TryLoadJsonFromFile(path_, false);
        return file.GetJson();
    }
    // A missing component or member reads as 0 here, just like a stored zero, so an expected 0
    // does not prove that the entry exists.
    std::int64_t Usage(const std::string& name) { return OnDisk()["Components"][name]["UsageSeconds"].asInt64(); }

    // Time passes first and the event comes after it, so the duration is the length of the period
    // that this event ends, not of the one it starts.
    void Event(ComponentsInfo& info, PowerEvent event, kesto::Duration after)
    {
        loop_->Advance(after);
        info.OnPowerEvent(event);
        kesto::testing::RunUntilIdle();
    }

    // The order of the members matters: path_ is built from dir_, and file_ holds a pointer to
    // reports_, so both have to be constructed earlier and destroyed later.
    kesto::testing::TempDir dir_;
    std::string path_ = dir_ / "instrument-components.json";
    kesto::testing::RecordingReportWriter reports_;
    std::shared_ptr<kesto::JsonFile> file_ = std::make_shared<kesto::JsonFile>(&reports_);
    std::shared_ptr<korvan::report::RecordingAudittrailWriter> audit_ =
        std::make_shared<korvan::report::RecordingAudittrailWriter>();
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop_ =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
};

TEST_F(ComponentsInfoTest, PowerEventsGiveEachComponentTheTimeOfItsPeriods)
{
    auto info = Make();
    EXPECT_FALSE(std::filesystem::exists(path_));  // nothing written before the first event

    // The first 10 s count for nobody because no period was open. The next 100 s are switched on
    // without sampling and count for Base PCB and Display; the 60 s of sampling count for these
    // two as well as for the head parts, hence 160 against 60.
    Event(*info, PowerEvent::SWITCH_TO_ON, 10s);
    Event(*info, PowerEvent::START_SAMPLING, 100s);
    Event(*info, PowerEvent::END_SAMPLING, 60s);

    EXPECT_EQ(Usage("Base PCB"), 160);
    EXPECT_EQ(Usage("Display"), 160);
    EXPECT_EQ(Usage("Head PCB"), 60);
    EXPECT_EQ(Usage("Blower"), 60);
    EXPECT_EQ(Usage("Filter"), 60);
    EXPECT_EQ(Usage("Battery"), 0);
    EXPECT_EQ(OnDisk()["Components"]["Blower"]["SerialNumber"].asString(), "");
    // The size shows that components without any usage have an entry too, which the reads of 0
    // above could not tell.
    EXPECT_EQ(OnDisk()["Components"].size(), 6u);

    // After the end of sampling nothing counts until the next listed event, and
    // attaching the charger ends a running period and opens one that counts for nobody.
    Event(*info, PowerEvent::POWER_ATTACHED, 500s);
    EXPECT_EQ(Usage("Base PCB"), 160);
    // The 20 s since the charger was attached are dropped. The 30 s of calibration count like
    // sampling, so Blower goes from 60 to 90 and Base PCB from 160 to 190; the 40 s after the
    // charger is detached add nothing.
    Event(*info, PowerEvent::START_CALIBRATION, 20s);
    Event(*info, PowerEvent::POWER_DETACHED, 30s);
    Event(*info, PowerEvent::SWITCH_TO_STANDBY, 40s);
    EXPECT_EQ(Usage("Blower"), 90);
    EXPECT_EQ(Usage("Base PCB"), 190);

    // The period that is still running is not in the record until the next event.
    Event(*info, PowerEvent::START_SAMPLING, 5s);
    loop_->Advance(70s);
    std::int64_t usage = 0;
    ASSERT_TRUE(info->GetComponentInfo("Blower", nullptr, &usage));
    EXPECT_EQ(usage, 90);

    // Destruction closes the running period.
    info.reset();
    // The 70 s since the last START_SAMPLING are added to the 90 already stored.
    EXPECT_EQ(Usage("Blower"), 160);
}

// Charging periods are kept apart from power events: 50 s are counted, the 70 s pause is left out,
// and the last 5 s stay open until the record is destroyed. Blower remains at 0 as no sampling
// took place.
TEST_F(ComponentsInfoTest, TheBatteryCountsOnlyWhileCharging)
{
    auto info = Make();
    loop_->Advance(30s);
    info->ChargingModeChanged(true);
    loop_->Advance(50s);
    info->ChargingModeChanged(false);
    loop_->Advance(70s);
    info->ChargingModeChanged(true);
    loop_->Advance(5s);
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(Usage("Battery"), 50);
    info.reset();
    EXPECT_EQ(Usage("Battery"), 55);
    EXPECT_EQ(Usage("Blower"), 0);
}

TEST_F(ComponentsInfoTest, StoredUsageIsContinuedAndAResetStartsANewPeriod)
{
    dir_.WriteFile("instrument-components.json",
                   R"({"HwSerialNumber": "KV-1", "Components": {"Blower": {"SerialNumber": "B-7", "UsageSeconds": 1000},
                       "Filter": {"UsageSeconds": null}, "Display": {"UsageSeconds": "many"}}})");
    // The file is loaded before the record is made, so that the record starts from the stored
    // values.
    ASSERT_EQ(file_->TryInitializationWith(path_, false), kesto::kNoError);
    auto info = Make();

    Event(*info, PowerEvent::START_SAMPLING, 1s);
    Event(*info, PowerEvent::END_SAMPLING, 40s);
    // Blower continues from 1000. A usage of null or of text counts as 0, so Filter and Display
    // both end at 40, and the member HwSerialNumber survives the rewrite.
    EXPECT_EQ(Usage("Blower"), 1040);
    EXPECT_EQ(Usage("Filter"), 40);
    EXPECT_EQ(Usage("Display"), 40);
    EXPECT_EQ(OnDisk()["HwSerialNumber"].asString(), "KV-1");

    Event(*info, PowerEvent::START_SAMPLING, 1s);
    loop_->Advance(100s);
    // The reset comes 100 s into a running period. It drops those seconds for Blower alone and
    // lets its count begin again at this moment, so 30 s later Blower has 30 while Filter has 40 +
    // 100 + 30 = 170.
    ASSERT_EQ(info->ResetComponentUsageTime("Blower"), kSet);
    EXPECT_EQ(Usage("Blower"), 0);
    Event(*info, PowerEvent::END_SAMPLING, 30s);
    EXPECT_EQ(Usage("Blower"), 30);
    EXPECT_EQ(Usage("Filter"), 170);

    // Only the reset leaves an entry; the usage written at the end of each period is not audited.
    ASSERT_EQ(audit_->Entries().size(), 1u);
    EXPECT_EQ(audit_->Entries()[0].category, 5);
    EXPECT_EQ(audit_->Entries()[0].message, "Component usage time was reset");
    EXPECT_EQ(audit_->Entries()[0].parameter, "Blower");
    EXPECT_EQ(info->ResetComponentUsageTime("Fan"), kInvalid);
}

TEST_F(ComponentsInfoTest, SerialNumbersAreCheckedAuditedAndStored)
{
    auto info = Make();
    struct Case {
        const char* name;
        std::string serial;
        bool accepted;
    };
    // Names have to match exactly, including case. Serial numbers may hold letters, digits, dots,
    // hyphens and underscores, may be empty, must not begin with a dot and end at 64 characters,
    // which the pair of 64 and 65 pins down.
    const Case cases[] = {
        {"Blower", "BL-2024.001_A", true},
        {"Battery", "", true},
        {"Fan", "F-1", false},
        {"blower", "B-1", false},
        {"Blower", "B 1", false},
        {"Blower", "B-1;reboot", false},
        {"Blower", "../B-1", false},
        {"Blower", ".hidden", false},
        {"Blower", std::string(65, 'A'), false},
        {"Head PCB", std::string(64, 'A'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.serial);
        EXPECT_EQ(info->SetComponentInfo(c.name, c.serial), c.accepted ? kSet : kInvalid);
    }
    std::string serial;
    ASSERT_TRUE(info->GetComponentInfo("Blower", &serial, nullptr));
    // The refused calls for Blower came after the accepted one and have left its number alone.
    EXPECT_EQ(serial, "BL-2024.001_A");
    EXPECT_FALSE(info->GetComponentInfo("Fan", &serial, nullptr));
    EXPECT_FALSE(OnDisk()["Components"].isMember("Fan"));
    EXPECT_EQ(OnDisk()["Components"]["Blower"]["SerialNumber"].asString(), "BL-2024.001_A");

    ASSERT_EQ(audit_->Entries().size(), 2u);  // the empty Battery serial was already empty
    EXPECT_EQ(audit_->Entries()[0].category, 1);
    EXPECT_EQ(audit_->Entries()[0].message, "Serial number of component was changed");
    EXPECT_EQ(audit_->Entries()[0].parameter, "Blower: BL-2024.001_A");

    EXPECT_EQ(info->SetHwSerialNumber("KV-2000"), kSet);
    EXPECT_EQ(info->SetHwSerialNumber("KV 2000/../x"), kInvalid);
    EXPECT_EQ(info->GetHwSerialNumber(), "KV-2000");
    EXPECT_EQ(OnDisk()["HwSerialNumber"].asString(), "KV-2000");
    EXPECT_EQ(audit_->Entries().back().message, "Serial number of instrument was changed");
    EXPECT_EQ(audit_->Entries().back().parameter, "KV-2000");

    kesto::testing::LogCapture log;
    const std::size_t entries = audit_->Entries().size();
    // Setting the same value again succeeds but is only logged, so the trail shows real changes
    // alone.
    EXPECT_EQ(info->SetHwSerialNumber("KV-2000"), kSet);
    EXPECT_EQ(info->SetComponentInfo("Blower", "BL-2024.001_A"), kSet);
    EXPECT_EQ(audit_->Entries().size(), entries);
    EXPECT_TRUE(log.Contains("Hardware serial number is identical to old hardware serial number: KV-2000"));
    EXPECT_TRUE(log.Contains("Serial number is identical to old serial number: BL-2024.001_A"));
}

TEST_F(ComponentsInfoTest, EventsFromThePowerThreadAreAppliedOnTheMainLoopInOrder)
{
    // The power thread moves this clock by 1 s before each pair of calls. The exact totals below
    // hold only if the time is read when the event is reported, not when the main loop gets round
    // to it.
    std::atomic<kesto::DateTime> now{0};
    auto info = std::make_unique<ComponentsInfo>(file_, audit_, loop_, [&now] { return now.load(); });
    constexpr int kEvents = 400;
    std::atomic<bool> done{false};
    std::thread power([&] {
        for (int i = 0; i < kEvents; ++i) {
            now += 1;
            // Even steps open a sampling and a charging period and odd steps close them one second
            // later, so 400 events make 200 periods of 1 s for both Blower and Battery.
            info->OnPowerEvent(i % 2 == 0 ? PowerEvent::START_SAMPLING : PowerEvent::END_SAMPLING);
            info->ChargingModeChanged(i % 2 == 0);
        }
        done = true;
    });
    // Meanwhile the web work changes the same record on the main loop.
    for (int i = 0; !done; ++i) {
        info->SetComponentInfo("Blower", "B-" + std::to_string(i % 7));
        info->GetComponentInfo("Filter", nullptr, nullptr);
        kesto::testing::RunUntilIdle();
    }
    power.join();
    // Events posted after the last pass of the loop above are still waiting once the thread has
    // ended, and this run applies them.
    kesto::testing::RunUntilIdle();

    std::int64_t blower = 0;
    std::int64_t battery = 0;
    info->GetComponentInfo("Blower", nullptr, &blower);
    info->GetComponentInfo("Battery", nullptr, &battery);
    EXPECT_EQ(blower, kEvents / 2);
    EXPECT_EQ(battery, kEvents / 2);
    EXPECT_EQ(Usage("Blower"), kEvents / 2);
}

// A record of another shape is damage: the backup's serial numbers hold, and
// with the backup damaged as well nothing of the defaults is written over them.
TEST_F(ComponentsInfoTest, ARecordOfAnotherShapeNeverTurnsIntoDefaults)
{
    const std::string good = R"({"HwSerialNumber": "SN-7", "Components": {"Blower": {"SerialNumber": "B-1"}}})";
    for (const std::string damage : {"[]", "42", R"("x")", R"({"HwSerialNumber": {"a": 1}})", R"({"Components": 5})"}) {
        SCOPED_TRACE(damage);
        for (const bool backupGood : {true, false}) {
            // Both files are written anew in each round, since a round with a good backup changes
            // the main file.
            dir_.WriteFile("instrument-components.json", damage);
            dir_.WriteFile("instrument-components.json.-1", backupGood ? good : damage);
            file_ = std::make_shared<kesto::JsonFile>(&reports_);
            // The check has to be in place before the file is loaded, because it decides whether
            // the content counts as damage and the backup is used.
            file_->SetShapeCheck(&ComponentsInfo::CheckShape);
            file_->TryInitializationWith(path_, false);
            file_->SetWritableFile(path_);
            {
                auto info = Make();
                std::string serial;
                ASSERT_TRUE(info->GetComponentInfo("Blower", &serial, nullptr));
                EXPECT_EQ(info->GetHwSerialNumber(), backupGood ? "SN-7" : "");
                EXPECT_EQ(serial, backupGood ? "B-1" : "");
            }
            if (backupGood) {
                EXPECT_EQ(OnDisk()["HwSerialNumber"].asString(), "SN-7");
            } else {
                // With no good copy left, both files have to keep their damaged text unchanged.
                EXPECT_EQ(dir_.ReadFile("instrument-components.json"), damage);
                EXPECT_EQ(dir_.ReadFile("instrument-components.json.-1"), damage);
            }
        }
    }
}

// A medium that refuses the write keeps the old number and usage: in use, on
// disk and in the trail, which records the failed write and no change.
TEST_F(ComponentsInfoTest, ChangeTheFileRefusesIsNeitherTakenNorAudited)
{
    namespace fs = std::filesystem;
    const fs::path records = dir_.Path() / "records";
    fs::create_directory(records);
    auto file = std::make_shared<kesto::JsonFile>(&reports_);
    file->SetWritableFile((records / "instrument-components.json").string());
    auto info = std::make_unique<ComponentsInfo>(file, audit_, loop_);
    ASSERT_EQ(info->SetHwSerialNumber("KV-1"), kSet);
    ASSERT_EQ(info->SetComponentInfo("Blower", "BL-1"), kSet);
    const std::size_t entries = audit_->Entries().size();

    // The directory gives way to a plain file: every write beneath it fails.
    fs::rename(records, dir_.Path() / "kept");
    dir_.WriteFile("records", "");
    EXPECT_EQ(info->SetHwSerialNumber("KV-2"), kNotSaved);
    EXPECT_EQ(info->SetComponentInfo("Blower", "BL-2"), kNotSaved);
    EXPECT_EQ(info->ResetComponentUsageTime("Blower"), kNotSaved);
    EXPECT_EQ(info->GetHwSerialNumber(), "KV-1");
    std::string serial;
    info->GetComponentInfo("Blower", &serial, nullptr);
    EXPECT_EQ(serial, "BL-1");
    EXPECT_EQ(audit_->Entries().size(), entries);
    // One report for each of the three refused calls.
    EXPECT_EQ(reports_.EntriesWithCode(-35931).size(), 3U);

    kesto::JsonFile kept(&reports_);
    kept.TryLoadJsonFromFile((dir_.Path() / "kept" / "instrument-components.json").string(), false);
    EXPECT_EQ(kept.GetJson()["HwSerialNumber"].asString(), "KV-1");
    EXPECT_EQ(kept.GetJson()["Components"]["Blower"]["SerialNumber"].asString(), "BL-1");
    // The directory is put back before the record goes, so that a write on destruction finds its
    // path again.
    fs::remove(records);
    fs::rename(dir_.Path() / "kept", records);
    info.reset();
}

}  // namespace
