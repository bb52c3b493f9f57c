/*
 * Exercises a small settings tree from the root and checks the effect at the values, through
 * pointers the fixture keeps to them. SignalLog collects the announcements of watched values as
 * text, and Take hands over what has come in since the last call, so tests call it between steps.
 * The last test builds its own tree to check that values JSON could not carry back are refused on
 * loading.
 */
#include "kesto-settings/SettingsNode.h"

#include <stdexcept>

#include <json/writer.h>

#include <gmock/gmock.h>

#include "SettingsTestSupport.h"
#include "kesto-settings/SettingsRecords.h"

using kesto::SettingsNode;
using kesto::SettingsValue;
using kesto::testing::ParseJson;
using kesto::testing::SignalLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// root / "Settings" / { "Language": "en", "Volume": 3, "Sqs": { "Enable": false }, "Empty": {} }
class SettingsNodeTest : public kesto::testing::SettingsLoopTest {
protected:
    // The pointers stay good only while the tree keeps these very children; assigning a node over
    // "Settings" would put clones in the place of those with the same names.
    SettingsNodeTest()
    {
        SettingsNode& settings = root_.AddNode("Settings");
        language_ = &settings.AddValue<std::string>("Language", "en");
        volume_ = &settings.AddValue<int>("Volume", 3);
        enable_ = &settings.AddNode("Sqs").AddValue<bool>("Enable", false);
        settings.AddNode("Empty");
    }

    SettingsNode root_{loop_};
    SettingsValue<std::string>* language_ = nullptr;
    SettingsValue<int>* volume_ = nullptr;
    SettingsValue<bool>* enable_ = nullptr;
};

TEST_F(SettingsNodeTest, DuplicateNameStopsTheProgram)
{
    // The death test runs the statement in a child process, so this process and its tree live on.
    EXPECT_DEATH(root_["Settings"].AddValue<int>("Volume", 1), "");
}

TEST_F(SettingsNodeTest, NamedAccessReadsAndWritesTheCurrentValue)
{
    // Must come before the write: with validation off the 5 would not wait, and the validated
    // value would not stay at 3.
    root_.EnableValidation();
    root_["Settings"].SetValue<int>("Volume", 5);
    EXPECT_EQ(root_["Settings"].GetValue<int>("Volume"), 5);
    EXPECT_EQ(volume_->GetValidatedValue(), 3);
    EXPECT_TRUE(root_.HasUnvalidatedChange());
    EXPECT_EQ(root_["Settings"]["Sqs"].GetValue<bool>("Enable"), false);
}

TEST_F(SettingsNodeTest, ToJsonWritesTheWholeTreeAndEmptyNodesAsNull)
{
    Json::Value json;
    root_.ToJson(json);
    // "Empty" is null, not {}, because the node has no child that would fill the member made for
    // it.
    EXPECT_EQ(json, ParseJson(R"({"Settings": {"Language": "en", "Volume": 3,
                                               "Sqs": {"Enable": false}, "Empty": null}})"));
}

TEST_F(SettingsNodeTest, FromJsonSkipsMissingAndNullMembersAndIgnoresUnknownOnes)
{
    SignalLog log;
    log.Watch(*language_, "language ");
    log.Watch(*volume_, "volume ");
    // Only "Volume" has an effect: "Language" is null, "Gone" matches no child, and "Empty" is
    // skipped before its node is called. One change gives two log entries, the old and new value
    // first.
    root_.FromJson(ParseJson(R"({"Settings": {"Volume": 7, "Language": null, "Gone": 1, "Empty": null}})"));
    EXPECT_EQ(volume_->GetValue(), 7);
    EXPECT_EQ(language_->GetValue(), "en");
    EXPECT_THAT(log.Take(), ElementsAre("volume 3->7", "volume changed"));

    // The array is found as a member of the root, but the "Settings" node cannot look up names in
    // it; its error reaches the caller through the root's loop.
    EXPECT_THROW(root_.FromJson(ParseJson(R"({"Settings": [1]})")), Json::LogicError);
}

TEST_F(SettingsNodeTest, OneUnreadableMemberLeavesTheOthersLoadedAndRaises)
{
    // "loud" is no int. Neighbours on both sides are checked, so the result does not depend on the
    // order in which the children are visited.
    EXPECT_THROW(root_.FromJson(ParseJson(R"({"Settings": {"Language": "de", "Volume": "loud",
                                                           "Sqs": {"Enable": true}}})")),
                 Json::LogicError);
    EXPECT_EQ(language_->GetValue(), "de");
    EXPECT_EQ(volume_->GetValue(), 3);
    EXPECT_TRUE(enable_->GetValue());
}

TEST_F(SettingsNodeTest, ValidatedJsonHoldsOnlyThePathsToWaitingValues)
{
    Json::Value json;
    root_.ValidatedValueToJson(json);
    // Still null, not an empty object: with nothing waiting, no member is ever touched.
    EXPECT_TRUE(json.isNull());

    root_.EnableValidation();
    enable_->SetValue(true);
    root_.ValidatedValueToJson(json);
    // Shows the validated false, not the waiting true, and leaves out "Language" and "Volume"
    // because neither of them waits.
    EXPECT_EQ(json, ParseJson(R"({"Settings": {"Sqs": {"Enable": false}}})"));
}

TEST_F(SettingsNodeTest, WholeElementPathsAndPathsIntoValues)
{
    // What follows a leading "*" does not matter, as the last path shows.
    const std::vector<kesto::SettingsPath> whole = {{}, {""}, {"*"}, {"*", "ignored"}};
    for (const auto& path : whole) {
        EXPECT_TRUE(root_.Contains(path));
        Json::Value json;
        root_.ToJson(path, json);
        EXPECT_TRUE(json.isMember("Settings"));
    }

    // A value accepts whatever is left of the path after its own name, while a node looks up the
    // next name, with case counting.
    EXPECT_TRUE(root_.Contains({"Settings", "Language", "more"}));
    EXPECT_TRUE(root_.Contains({"Settings", "*"}));
    EXPECT_FALSE(root_.Contains({"Settings", "Nope"}));
    EXPECT_FALSE(root_.Contains({"settings"}));

    Json::Value json;
    root_.ToJson({"Settings", "Language", "more"}, json);
    // The bare text, without "Settings" or "Language" around it: a path selects what is written
    // but adds no enclosing objects.
    EXPECT_EQ(json, Json::Value("en"));
    EXPECT_THROW(root_.ToJson({"Settings", "Nope"}, json), std::out_of_range);

    root_.FromJson({"Settings", "Sqs"}, ParseJson(R"({"Enable": true})"));
    EXPECT_TRUE(enable_->GetValue());
}

TEST_F(SettingsNodeTest, ApprovalByPathAndForTheWholeTree)
{
    SignalLog log;
    log.Watch(*language_, "language ");
    log.Watch(*volume_, "volume ");
    root_.EnableValidation();

    root_.FromJson({"Settings", "Language"}, Json::Value("fr"));
    root_.FromJson({"Settings", "Volume"}, Json::Value(9));
    // Values change and announce themselves at once, even under validation; only the approval is
    // still open.
    EXPECT_THAT(log.Take(), ElementsAre("language en->fr", "language changed", "volume 3->9", "volume changed"));

    root_.AcceptChange({"Settings", "Language"}, "anna");
    EXPECT_THAT(log.Take(), ElementsAre("language anna:accepted"));
    EXPECT_TRUE(root_.HasUnvalidatedChange());

    // Only the value that still waits is announced, by the whole-tree accept too.
    root_.AcceptChange({}, "bert");
    EXPECT_THAT(log.Take(), ElementsAre("volume bert:accepted"));
    EXPECT_FALSE(root_.HasUnvalidatedChange());

    // The 9 was accepted above, so it is what the rejected 1 falls back to.
    root_.FromJson({"Settings", "Volume"}, Json::Value(1));
    // Throws away the entries for 9->1, so the check below sees only what the rejection causes.
    log.Take();
    root_.RejectChange({"*"}, "anna");
    EXPECT_EQ(volume_->GetValue(), 9);
    EXPECT_THAT(log.Take(), ElementsAre("volume anna:rejected", "volume 1->9", "volume changed"));
}

TEST_F(SettingsNodeTest, DisablingValidationKeepsWaitingChanges)
{
    root_.EnableValidation();
    volume_->SetValue(4);
    // Switching off neither accepts nor drops the 4: it can still be rejected back to 3. Only
    // later writes, such as "it", go through without waiting.
    root_.DisableValidation();
    EXPECT_TRUE(root_.HasUnvalidatedChange());
    language_->SetValue("it");
    EXPECT_FALSE(language_->HasUnvalidatedChange());
    root_.RejectChange("anna");
    EXPECT_EQ(volume_->GetValue(), 3);
}

TEST_F(SettingsNodeTest, CopiesAreDeepAndIndependent)
{
    // The const reference selects the operator[] that returns a copy and raises for an unknown
    // name; the other one would abort.
    const SettingsNode& constRoot = root_;
    SettingsNode copy = constRoot["Settings"];
    volume_->SetValue(8);
    EXPECT_EQ(copy.GetValue<int>("Volume"), 3);
    copy.SetValue<std::string>("Language", "sv");
    EXPECT_EQ(language_->GetValue(), "en");
    EXPECT_THROW((void)constRoot["Nope"], std::out_of_range);

    SettingsNode target(loop_);
    target.AddValue<int>("Volume", 0);
    target.AddValue<int>("OnlyHere", 1);
    // "Volume" is replaced, "OnlyHere" survives and "Language" is added, since assignment merges
    // the children.
    target = copy;
    EXPECT_EQ(target.GetValue<int>("Volume"), 3);
    EXPECT_EQ(target.GetValue<int>("OnlyHere"), 1);
    EXPECT_EQ(target.GetValue<std::string>("Language"), "sv");
}

TEST_F(SettingsNodeTest, SignalsSwitchForTheWholeTree)
{
    SignalLog log;
    log.Watch(*language_, "language ");
    log.Watch(*enable_, "enable ");
    root_.DisableSignals();
    language_->SetValue("nl");
    enable_->SetValue(true);
    // Changes made while signals are off are not made up for later: the next entry starts from
    // "nl", the value set in silence.
    EXPECT_THAT(log.Take(), IsEmpty());
    root_.EnableSignals();
    language_->SetValue("pl");
    enable_->SetValue(false);
    EXPECT_THAT(log.Take(), UnorderedElementsAre("language nl->pl", "language changed", "enable 1->0",
                                                 "enable changed"));
}

}  // namespace

namespace {

class SettingsRoundTripTest : public kesto::testing::SettingsLoopTest {};

TEST_F(SettingsRoundTripTest, ValuesThatCannotRoundTripAreRefusedAndKeepTheirDefaults)
{
    SettingsNode root(loop_);
    SettingsNode& settings = root.AddNode("Settings");
    auto& brightness = settings.AddValue<float>("Brightness", 0.6F);
    auto& label = settings.AddValue<std::string>("Label", "lab");
    auto& directory = settings.AddValue("ActiveDirectory",
                                       kesto::PublicActiveDirectory(false, "", 0, "", false, "", "", "", "", "", ""));
    // The first two lie outside the range of float, 70000 is above the highest port, and the
    // surrogates have no valid UTF-8 form.
    const std::pair<const char*, const char*> cases[] = {
        {"Brightness", "1e300"},
        {"Brightness", "-1e39"},
        {"Label", "\"caf\\u00e9 \\udc00\""},  // a lone surrogate
        {"ActiveDirectory", R"({"Enable": true, "Port": 70000})"},
        {"ActiveDirectory", R"({"Enable": true, "ServerName": "\udcff"})"},
    };
    for (const auto& [key, member] : cases) {
        SCOPED_TRACE(member);
        // Parsed outside the throw check, so a document that is itself unreadable cannot pass for
        // a refused value.
        const Json::Value document = kesto::testing::ParseJson(std::string("{\"Settings\": {\"") + key + "\": " +
                                                               member + "}}");
        EXPECT_THROW(root.FromJson(document), std::exception);
        EXPECT_FLOAT_EQ(brightness.GetValue(), 0.6F);
        EXPECT_EQ(label.GetValue(), "lab");
        // Both directory cases set Enable to true, so false here proves that no part of a refused
        // record was taken over.
        EXPECT_FALSE(directory.GetValue().Enable);
    }
    // What is kept saves as JSON the reader takes back.
    Json::Value saved;
    root.ToJson(saved);
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), saved);
    EXPECT_EQ(kesto::testing::ParseJson(text), saved);

    // 3.4e38 is just below the float maximum of about 3.403e38, so it loads; the escaped letter
    // arrives as two UTF-8 bytes.
    root.FromJson(kesto::testing::ParseJson(R"({"Settings": {"Brightness": 3.4e38, "Label": "caf\u00e9"}})"));
    EXPECT_FLOAT_EQ(brightness.GetValue(), 3.4e38F);
    EXPECT_EQ(label.GetValue(), "caf\xC3\xA9");
}

}  // namespace
