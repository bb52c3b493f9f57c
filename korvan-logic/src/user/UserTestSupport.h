/*
 * Gives user tests a fixture in which the time, the settings and the password rules are under the
 * test's control. SetUp points the clock of the user code at the member now, so a test moves time
 * by changing that number. The clock and the password rules outlive a single test, which is why
 * TearDown puts both back.
 */
#pragma once

// Settings in memory, a list file in a private directory and a virtual clock
// for the user tests.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <json/reader.h>
#include <gtest/gtest.h>

#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/PasswordRules.h"
#include "korvan-logic/user/UserClock.h"

namespace korvan::user::testing {

class UserFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetPasswordRules();
        // The lambda holds this, not a copy of the time: a later change of now is seen at the next
        // reading of the clock.
        SetClock([this] { return now; });
        // Each call makes a new file object, so the four arguments below do not share their
        // contents.
        auto memory = [] { return std::make_shared<kesto::JsonFile>(nullptr); };
        settings = std::make_shared<Settings>(mainloop, memory(), memory(), memory(), memory(),
                                              std::make_shared<report::RecordingAudittrailWriter>(), nullptr);
    }
    void TearDown() override
    {
        // The installed clock points into this fixture and must be gone before the fixture is
        // destroyed.
        SetClock(nullptr);
        ResetPasswordRules();
    }

    std::shared_ptr<SettingsRepository> Repository() { return settings->GetSettingsRepository(); }
    void SetIntSetting(const std::string& key, int value)
    {
        // The result is used unchecked, so the key must exist and hold an int.
        Repository()->FindSetting<kesto::SettingsValue<int>>(key)->SetValue(value);
    }
    void SetBoolSetting(const std::string& key, bool value)
    {
        Repository()->FindSetting<kesto::SettingsValue<bool>>(key)->SetValue(value);
    }

    // The list file as a program start opens it.
    std::shared_ptr<kesto::JsonFile> OpenListFile(const std::string& name = "local-user-list.json")
    {
        auto file = std::make_shared<kesto::JsonFile>(nullptr);
        file->TryInitializationWith(dir / name, true);
        file->SetWritableFile(dir / name);
        return file;
    }
    // A text that does not parse fails the test but does not end it; the caller still gets a value
    // back.
    Json::Value ReadJson(const std::string& name)
    {
        Json::Value document;
        std::string errors;
        std::istringstream in(dir.ReadFile(name));
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &document, &errors)) << errors;
        return document;
    }

    // A fixed start keeps expected dates independent of the day the tests run.
    kesto::DateTime now = 1'700'000'000;
    kesto::testing::TempDir dir;
    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<Settings> settings;
};

}  // namespace korvan::user::testing
