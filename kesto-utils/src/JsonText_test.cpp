/*
 * Tests ParseJsonText at its two limits, nesting depth and text size, then JsonFile on a file
 * broken in the same way. A refused text must leave the caller's value alone and give a reason,
 * and the nesting cases check both along with the result.
 */
#include <string>

#include <gtest/gtest.h>

#include "kesto-utils/JsonFile.h"
#include "kesto-utils/JsonText.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"

namespace {

// Wraps the number 1 in depth copies of open and close: Nested(2, "[", "]") gives "[[1]]".
std::string Nested(std::size_t depth, const std::string& open, const std::string& close)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += open;
    }
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

TEST(JsonTextTest, NestingBeyondTheLimitIsRefusedNotACrash)
{
    struct Case {
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {Nested(kesto::kJsonMaxDepth - 1, "[", "]"), true},
        {Nested(kesto::kJsonMaxDepth - 1, "{\"a\":", "}"), true},
        {Nested(kesto::kJsonMaxDepth + 1, "[", "]"), false},
        {Nested(200000, "[", "]"), false},
        {std::string(200000, '['), false},
        {Nested(200000, "{\"a\":", "}"), false},
        {"{\"a\":", false},
    };
    for (const auto& c : cases) {
        // The marker is no result of the texts above, so it shows whether a refused text wrote to
        // the value.
        Json::Value value("untouched");
        std::string errors;
        EXPECT_EQ(kesto::ParseJsonText(c.text, value, &errors), c.parses) << c.text.substr(0, 40);
        if (!c.parses) {
            EXPECT_EQ(value, Json::Value("untouched"));
            EXPECT_FALSE(errors.empty());
        }
    }
}

TEST(JsonTextTest, TextsAboveTheSizeCapAreRefused)
{
    Json::Value value;
    // The text is exactly 6 characters long, so a text as long as the cap still passes; the
    // trailing space below makes it 7.
    EXPECT_TRUE(kesto::ParseJsonText("[1, 2]", value, nullptr, 6));
    EXPECT_FALSE(kesto::ParseJsonText("[1, 2] ", value, nullptr, 6));
}

TEST(JsonTextTest, DeeplyNestedFileFailsToLoadAndFallsBackToItsBackup)
{
    kesto::testing::TempDir dir;
    // None of the 100000 brackets is closed, so the load can succeed only through the backup, and
    // the "kept" member read below comes from there.
    dir.WriteFile("settings.json", std::string(100000, '['));
    dir.WriteFile(std::string("settings.json") + kesto::JsonFile::kBackupSuffix, "{\"kept\": true}");
    kesto::testing::RecordingReportWriter reports;
    kesto::JsonFile file(&reports);
    EXPECT_EQ(file.TryInitializationWith(dir.Path() / "settings.json", true), kesto::kNoError);
    EXPECT_TRUE(file.GetJson()["kept"].asBool());
}

}  // namespace
