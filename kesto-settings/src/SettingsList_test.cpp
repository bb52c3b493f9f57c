/*
 * Exercises a list of text settings: writing it as a JSON array, reading arrays of other lengths,
 * addressing elements by path, and accepting or rejecting waiting changes. The tests build lists
 * of known texts under one root node, switch validation on where it matters, change elements and
 * compare the values, JSON or signals that follow. The length comes from AppendElement and stays
 * as it is when JSON is read, so an index names the same element throughout a test.
 */
#include "kesto-settings/SettingsList.h"

#include <gmock/gmock.h>

#include "SettingsTestSupport.h"
#include "kesto-settings/SettingsNode.h"

using kesto::SettingsList;
using kesto::SettingsValue;
using kesto::testing::ParseJson;
using kesto::testing::SignalLog;
using ::testing::ElementsAre;

namespace {

using TextList = SettingsList<SettingsValue<std::string>>;

class SettingsListTest : public kesto::testing::SettingsLoopTest {
protected:
    // A list of texts "a", "b", ... built the way the schema builds one.
    TextList& Build(std::size_t length)
    {
        // The name is fixed, so a test calls this once and gives a further list a name of its own,
        // such as "Three".
        TextList& list = root_.AddList<SettingsValue<std::string>>("Address");
        for (std::size_t i = 0; i < length; ++i) {
            list.AppendElement().SetValue(std::string(1, static_cast<char>('a' + i)));
        }
        return list;
    }

    static std::vector<std::string> Values(const TextList& list)
    {
        std::vector<std::string> values;
        for (const auto& element : list.GetElements()) {
            values.push_back(element.GetValue());
        }
        return values;
    }

    kesto::SettingsNode root_{loop_};
};

TEST_F(SettingsListTest, WritesAnArrayOfItsLength)
{
    Json::Value empty;
    TextList& none = Build(0);
    none.ToJson(empty);
    // A list without elements leaves the target as it was, here null, and does not write an empty
    // array.
    EXPECT_TRUE(empty.isNull());
    EXPECT_FALSE(none.Contains({"0"}));
    EXPECT_FALSE(none.HasUnvalidatedChange());

    Json::Value json;
    TextList& list = root_.AddList<SettingsValue<std::string>>("Three");
    for (int i = 0; i < 3; ++i) {
        list.AppendElement().SetValue("x");
    }
    list.ToJson(json);
    EXPECT_EQ(json, ParseJson(R"(["x", "x", "x"])"));
}

TEST_F(SettingsListTest, ReadingNeverChangesTheLength)
{
    TextList& list = Build(3);
    list.FromJson(ParseJson(R"(["A", "B"])"));
    // Two entries for three elements: the last one keeps its "c".
    EXPECT_THAT(Values(list), ElementsAre("A", "B", "c"));
    list.FromJson(ParseJson(R"(["1", null, "3", "4", "5"])"));
    // The null skips element 1, and the entries "4" and "5" lie beyond the length and are dropped.
    EXPECT_THAT(Values(list), ElementsAre("1", "B", "3"));
    // A null document is accepted and changes nothing, whereas an object throws even when its key
    // looks like an index.
    list.FromJson(Json::Value());
    EXPECT_THROW(list.FromJson(ParseJson(R"({"0": "z"})")), Json::LogicError);
    EXPECT_THAT(Values(list), ElementsAre("1", "B", "3"));

    // An unreadable entry leaves the others read.
    EXPECT_THROW(list.FromJson(ParseJson(R"([7, "y", "z"])")), Json::LogicError);
    // The 7 is no text, so element 0 keeps "1". The exception comes only after "y" and "z" have
    // been read.
    EXPECT_THAT(Values(list), ElementsAre("1", "y", "z"));
}

TEST_F(SettingsListTest, ValidatedJsonKeepsThePositionsOfWaitingElements)
{
    TextList& list = Build(4);
    list.EnableValidation();
    list.GetElement(2).SetValue("C");

    Json::Value json;
    list.ValidatedValueToJson(json);
    // The array ends at the last waiting element: the nulls hold positions 0 and 1, and nothing is
    // written for element 3.
    EXPECT_EQ(json, ParseJson(R"([null, null, "c"])"));
    Json::Value byPath;
    list.ValidatedValueToJson({""}, byPath);
    EXPECT_EQ(byPath, json);
    Json::Value element;
    list.ValidatedValueToJson({"2"}, element);
    EXPECT_EQ(element, Json::Value("c"));

    TextList& fresh = root_.AddList<SettingsValue<std::string>>("Fresh");
    for (int i = 0; i < 4; ++i) {
        fresh.AppendElement().SetValue("C");
    }
    // Only an entry that is not null makes an element wait. At index 2 the approved "c" differs
    // from the current "C"; the nulls and the absent fourth entry leave the others approved.
    fresh.ValidatedValueFromJson(json);
    EXPECT_FALSE(fresh.GetElement(0).HasUnvalidatedChange());
    EXPECT_FALSE(fresh.GetElement(1).HasUnvalidatedChange());
    EXPECT_TRUE(fresh.GetElement(2).HasUnvalidatedChange());
    EXPECT_FALSE(fresh.GetElement(3).HasUnvalidatedChange());
    EXPECT_EQ(fresh.GetElement(2).GetValidatedValue(), "c");
}

TEST_F(SettingsListTest, OnlyDecimalIndicesWithinTheLengthAreFound)
{
    TextList& list = Build(5);
    struct Case {
        kesto::SettingsPath path;
        bool found;
    };
    // An index is plain decimal digits below the length of 5, so a sign, a space, a hex prefix or
    // a trailing letter fails. The very long number must fail too and not wrap round into the
    // range. Keys after a valid index are ignored for a text element, which is why {"1", "Enable"}
    // is found.
    const std::vector<Case> cases = {
        {{}, true},         {{""}, true},          {{"4"}, true},       {{"0"}, true},  {{"1", "Enable"}, true},
        {{"7"}, false},     {{"5"}, false},        {{"-1"}, false},     {{"*"}, false}, {{"x"}, false},
        {{" 2"}, false},    {{"+2"}, false},       {{"2x"}, false},     {{"0x1"}, false},
        {{"99999999999999999999999"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list.Contains(c.path), c.found) << ::testing::PrintToString(c.path);
        // Asks the same question from the root with "Address" in front, so the node has to hand
        // the rest of the path on to the list.
        EXPECT_EQ(root_.Contains([&] {
            kesto::SettingsPath full{"Address"};
            full.insert(full.end(), c.path.begin(), c.path.end());
            return full;
        }()), c.found);
    }
}

TEST_F(SettingsListTest, ByPathOperationsWithBadKeysChangeNothing)
{
    TextList& list = Build(3);
    list.EnableValidation();
    // One element waits, so an accept or reject that wrongly matched a bad key would show in the
    // checks after the loop.
    list.GetElement(1).SetValue("B");
    for (const char* key : {"3", "-1", "*", "x", " 1"}) {
        const kesto::SettingsPath path{key};
        EXPECT_NO_THROW(list.FromJson(path, Json::Value("Z")));
        EXPECT_NO_THROW(list.ValidatedValueFromJson(path, Json::Value("Z")));
        EXPECT_NO_THROW(list.AcceptChange(path, "anna"));
        EXPECT_NO_THROW(list.RejectChange(path, "anna"));
        Json::Value json;
        EXPECT_NO_THROW(list.ToJson(path, json));
        EXPECT_TRUE(json.isNull());
    }
    EXPECT_THAT(Values(list), ElementsAre("a", "B", "c"));
    EXPECT_TRUE(list.GetElement(1).HasUnvalidatedChange());

    // Element 2 is a plain value without children, so the key after its index is ignored and the
    // write goes through.
    list.FromJson({"2", "deeper"}, Json::Value("Z"));
    EXPECT_THAT(Values(list), ElementsAre("a", "B", "Z"));
}

TEST_F(SettingsListTest, AcceptAnnouncesOnlyWaitingElementsInIndexOrder)
{
    TextList& list = Build(4);
    SignalLog log;
    for (std::size_t i = 0; i < 4; ++i) {
        log.Watch(list.GetElement(i), std::to_string(i) + " ");
    }
    list.EnableValidation();
    list.GetElement(3).SetValue("D");
    list.GetElement(1).SetValue("B");
    // Drops the signals of the two changes, so that only those of the acceptances are compared
    // below.
    log.Take();

    list.AcceptChange({"3"}, "anna");
    // Only element 1 still waits here: 0 and 2 never changed and 3 is already accepted, so bert is
    // named once.
    list.AcceptChange("bert");
    EXPECT_THAT(log.Take(), ElementsAre("3 anna:accepted", "1 bert:accepted"));
    EXPECT_FALSE(list.HasUnvalidatedChange());
}

TEST_F(SettingsListTest, RejectRestoresEachWaitingElement)
{
    TextList& list = Build(3);
    SignalLog log;
    log.Watch(list.GetElement(0), "0 ");
    log.Watch(list.GetElement(2), "2 ");
    list.EnableValidation();
    // The null leaves element 1 alone, so only 0 and 2 wait.
    list.FromJson(ParseJson(R"(["A", null, "C"])"));
    log.Take();
    list.RejectChange({""}, "anna");
    EXPECT_THAT(Values(list), ElementsAre("a", "b", "c"));
    // Element 0 sends all three of its signals before element 2 begins.
    EXPECT_THAT(log.Take(), ElementsAre("0 anna:rejected", "0 A->a", "0 changed", "2 anna:rejected", "2 C->c",
                                        "2 changed"));
}

TEST_F(SettingsListTest, CloneIsIndependentAndNewElementsTakeThePrototypeFlags)
{
    TextList& list = Build(2);
    list.EnableValidation();
    list.GetElement(0).SetValue("A");

    // The cast also shows that the clone is a list of the same type, as the test needs its
    // elements.
    auto clone = std::dynamic_pointer_cast<TextList>(list.Clone());
    ASSERT_TRUE(clone);
    EXPECT_THAT(Values(*clone), ElementsAre("A", "b"));
    EXPECT_TRUE(clone->GetElement(0).HasUnvalidatedChange());
    clone->GetElement(1).SetValue("Q");
    EXPECT_THAT(Values(list), ElementsAre("A", "b"));

    // EnableValidation reached the elements present at that time. One appended later takes its
    // flags from the prototype, where validation is still off, so its first value counts as
    // approved at once.
    SettingsValue<std::string>& added = list.AppendElement();
    added.SetValue("new");
    EXPECT_FALSE(added.HasUnvalidatedChange());
    EXPECT_FALSE(added.IsValidationEnabled());
    EXPECT_TRUE(list.GetElement(1).IsValidationEnabled());
}

}  // namespace
