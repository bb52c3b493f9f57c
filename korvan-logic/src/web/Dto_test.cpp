/*
 * Pins down the JSON layer for the data objects in three parts: writing with ToJson and
 * ToJsonArray, reading with ReadBody, and the Describe() tables that both sides are checked
 * against. Expected JSON is mostly compared as exact text, so field order, nulls and number
 * spelling count as behaviour. Reading starts from a body and a target object and gives an outcome
 * plus an error text, and the cases fix which fault is reported when several could apply.
 * Round-trip cases join the two directions, and the last tests check the schema registry and the
 * string list helper. The tests share no state, so their order does not matter.
 */
#include "korvan-logic/web/Dto.h"

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "korvan-logic/mesh-lib/MeshDtos.h"
#include "korvan-logic/web/Dtos.h"

namespace korvan::web {
namespace {

using dto::ReadOutcome;

// An unset member is written as null and not left out, so a client finds the same keys whatever
// was filled in.
TEST(DtoWriter, WritesEveryFieldInOrderWithNullsInPlace)
{
    EXPECT_EQ(dto::ToJson(StartBlowerData{}), R"({"rpm":null})");
    EXPECT_EQ(dto::ToJson(SealedState{true}), R"({"isSealed":true})");
    EXPECT_EQ(dto::ToJson(HeadException{-1, {}}), R"({"exception_type":-1,"message":null})");

    // The user state answer fills ten fields; the other five stay null in their places.
    UserStateData state;
    state.userState = 1;
    state.type = 3;
    state.uniqueUserName = "sysadmin";
    state.firstName = "Ada";
    state.lastName = "Byron";
    state.allowedModels = 7;
    state.pinValidityMonths = 6;
    state.remainingDaysUntilPasswordExpiration = 180;
    state.remainingLoginTries = 3;
    // Zero is a set value and has to come out as 0; only a member without a value becomes null.
    state.failedLoginsForLock = 0;
    EXPECT_EQ(dto::ToJson(state),
              R"({"userState":1,"type":3,"uniqueUserName":"sysadmin","firstName":"Ada","lastName":"Byron",)"
              R"("userStatus":null,"companyTag":null,"password":null,"properties":null,"allowedModels":7,)"
              R"("trainingExpiration":null,"pinValidityMonths":6,"remainingDaysUntilPasswordExpiration":180,)"
              R"("remainingLoginTries":3,"failedLoginsForLock":0})");
}

// An object or list that is present but empty must stay distinct from one that was not set: the
// first gives braces or brackets, the second gives null.
TEST(DtoWriter, NestedObjectsListsAndPairs)
{
    SimulatorValues values;
    // emplace() makes the nested object present with its own members unset, so it prints three
    // nulls inside braces. The anemometer member is left alone and prints a bare null.
    values.ambient_conditions.emplace();
    values.flow1.emplace();
    // 1.5 and 0.25 have exact binary forms, so their text does not depend on rounding.
    values.flow2 = FlowValues{1.5f, {}, 0.25f};
    values.rpm = 4000;
    EXPECT_EQ(dto::ToJson(values),
              R"({"ambient_conditions":{"pressure":null,"temperature":null,"relativeHumidity":null},)"
              R"("flow1":{"pressure":null,"temperature":null,"massFlow":null},)"
              R"("flow2":{"pressure":1.5,"temperature":null,"massFlow":0.25},"meanMassFlow":null,)"
              R"("standardVolumeFlow":null,"volumeFlow":null,"motorVoltage":null,"motorCurrent":null,)"
              R"("rpm":4000,"pwm":null,"anemometer":null})");

    ReportEntries none;
    // Without this call the list would have no value and print as null instead of [].
    none.entries.emplace();
    EXPECT_EQ(dto::ToJson(none), R"({"entries":[]})");

    SelfTestResults results;
    // List elements can be empty themselves. The nullopt keeps its place as a null element and is
    // not dropped, so the positions of later elements hold.
    results.tests = dto::List<SelfTestResult>{SelfTestResult{true, "Blower"}, std::nullopt};
    EXPECT_EQ(dto::ToJson(results), R"({"tests":[{"passed":true,"data":"Blower"},null]})");

    // Properties keep the order they were given in, not an alphabetical one.
    UserStateData user;
    user.properties = dto::PairList{{"zone", "B"}, {"badge", "17"}};
    const std::string text = dto::ToJson(user);
    // "zone" is given before "badge"; a container sorted by key would swap them and fail this
    // search.
    EXPECT_NE(text.find(R"("properties":{"zone":"B","badge":"17"})"), std::string::npos) << text;

    EXPECT_EQ(dto::ToJson(kesto::mesh::schema::NeighborListDto{dto::List<kesto::mesh::schema::NeighborInfoDto>{}}),
              R"({"neighbors":[]})");
    // ToJsonArray takes a plain vector and puts the brackets at the top level, with no enclosing
    // object or member name.
    EXPECT_EQ(dto::ToJsonArray(std::vector<TimeZone>{{"Europe/Zurich", "+0100"}, {"UTC", "+0000"}}),
              R"([{"tz":"Europe/Zurich","offset":"+0100"},{"tz":"UTC","offset":"+0000"}])");
}

// A float must be printed as a float: 0.1f widened to double first would print as
// 0.10000000149011612. JSON has no spelling for NaN or infinity, so those become null and look the
// same to a client as an unset member.
TEST(DtoWriter, NumbersAreShortestForTheirWidthAndNonFiniteIsNull)
{
    struct Case {
        float value;
        const char* json;
    };
    // Negative zero loses its sign and prints as 0, while small and large magnitudes use an
    // exponent of at least two digits, as in -2.5e-07.
    for (const Case& c : {Case{0.1f, "0.1"}, Case{3.0f, "3"}, Case{-2.5e-7f, "-2.5e-07"}, Case{1e20f, "1e+20"}, Case{-0.0f, "0"},
                          Case{std::nanf(""), "null"}, Case{std::numeric_limits<float>::infinity(), "null"},
                          Case{-std::numeric_limits<float>::infinity(), "null"}}) {
        BatteryData battery;
        battery.voltage = c.value;
        EXPECT_EQ(dto::ToJson(battery), std::string(R"({"voltage":)") + c.json +
                                            R"(,"current":null,"temperature":null,"charge":null,)"
                                            R"("battery_health":null,"critical_battery_health":null})");
    }
    AnemometerDeviceInfo info;
    info.fw_version = 1.23;
    // The smallest 32-bit value has no positive counterpart in that width, so a conversion that
    // negates before taking digits would overflow here.
    info.reg_serial = std::numeric_limits<std::int32_t>::min();
    const std::string text = dto::ToJson(info);
    // The comma in the searched text marks the end of the number; without it, 1.2300000001 would
    // match as well.
    EXPECT_NE(text.find(R"("fw_version":1.23,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("reg_serial":-2147483648,)"), std::string::npos) << text;

    kesto::mesh::schema::StoreElementDto element;
    // A detour through double would round this value up to 9223372036854775808, so the exact
    // digits show that 64-bit integers keep their full precision.
    element.seconds_since_last_modify = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(dto::ToJson(element), R"({"key":null,"value":null,"seconds_since_last_modify":9223372036854775807})");
}

TEST(DtoWriter, StringsBecomeValidAsciiJsonWhateverTheirBytes)
{
    struct Case {
        std::string text;
        const char* json;
    };
    const Case cases[] = {
        {"plain / text", R"("plain / text")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\nb\tc\r\b\f", R"("a\nb\tc\r\b\f")"},
        {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
        {"Grüße €", R"("Gr\u00fc\u00dfe \u20ac")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
        // Bytes that are no UTF-8: a lone continuation, a cut sequence, an overlong form.
        {"a\x80z", R"("a\ufffdz")"},
        {"end\xE2\x82", R"("end\ufffd\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
    };
    for (const Case& c : cases) {
        // Nonce has a single text member, so the expected JSON is just the escaped text inside a
        // fixed frame.
        const std::string json = dto::ToJson(Nonce{c.text});
        EXPECT_EQ(json, std::string(R"({"data":)") + c.json + "}") << c.text;
        // Whatever went in, a standard parser reads the answer.
        Json::Value parsed;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(json);
        EXPECT_TRUE(Json::parseFromStream(builder, in, &parsed, &errors)) << json;
    }
}

// The body is a string_view so that a case can hold NUL bytes with a stated length. The error is
// empty unless the outcome is Unreadable.
struct ReadCase {
    std::string_view body;
    ReadOutcome outcome;
    std::string_view error;
};

TEST(DtoReader, StartBlowerBodiesGiveTheTextsOfTheirFault)
{
    // The order of checks shows in the texts. A body that is neither null nor starts with a brace
    // gives kObjectExpected, even for one leading space, while trailing JSON whitespace is
    // accepted. After the brace, any syntax fault gives kObjectNotClosed, including a comment or a
    // number outside the range of a double such as 1e400. Only well-formed bodies get as far as
    // field names and types: 1e3 is refused for its spelling although its value is whole, and
    // integers must fit 32 signed bits.
    const ReadCase cases[] = {
        {R"({"rpm":1200})", ReadOutcome::Read, ""},
        {R"({})", ReadOutcome::Read, ""},
        {R"({"rpm":null})", ReadOutcome::Read, ""},
        {"{ \"rpm\" : 5 }\n", ReadOutcome::Read, ""},
        {"null", ReadOutcome::Null, ""},
        {"null \r\n", ReadOutcome::Null, ""},
        {"", ReadOutcome::Unreadable, dto::kObjectExpected},
        {"[]", ReadOutcome::Unreadable, dto::kObjectExpected},
        {" {}", ReadOutcome::Unreadable, dto::kObjectExpected},
        {"nul", ReadOutcome::Unreadable, dto::kObjectExpected},
        {"null{}", ReadOutcome::Unreadable, dto::kObjectExpected},
        {"\"rpm\"", ReadOutcome::Unreadable, dto::kObjectExpected},
        {R"({"rpm":1,"extra":2})", ReadOutcome::Unreadable, dto::kUnknownField},
        {R"({"RPM":1})", ReadOutcome::Unreadable, dto::kUnknownField},
        {R"({"rpm":1)", ReadOutcome::Unreadable, dto::kObjectNotClosed},
        {R"({"rpm" 1})", ReadOutcome::Unreadable, dto::kObjectNotClosed},
        {R"({"rpm":1,})", ReadOutcome::Unreadable, dto::kObjectNotClosed},
        {R"({"rpm":1} trailing)", ReadOutcome::Unreadable, dto::kObjectNotClosed},
        // The parser would take a NUL for the end of the text.
        {std::string_view("{\"rpm\":1}\0", 10), ReadOutcome::Unreadable, dto::kObjectNotClosed},
        {std::string_view("{\"rpm\":1}\0garbage", 17), ReadOutcome::Unreadable, dto::kObjectNotClosed},
        {std::string_view("{\"rpm\":1\0}", 10), ReadOutcome::Unreadable, dto::kObjectNotClosed},
        {"{\"rpm\":1}\x01", ReadOutcome::Unreadable, dto::kObjectNotClosed},
        {"{\"rpm\":1}\t\r\n", ReadOutcome::Read, ""},
        {R"({/*c*/"rpm":1})", ReadOutcome::Unreadable, dto::kObjectNotClosed},
        {R"({"rpm":1e-400})", ReadOutcome::Unreadable, dto::kObjectNotClosed},
        {R"({"rpm":1e400})", ReadOutcome::Unreadable, dto::kObjectNotClosed},
        {R"({"rpm":"1200"})", ReadOutcome::Unreadable, dto::kIntegerExpected},
        {R"({"rpm":12.5})", ReadOutcome::Unreadable, dto::kIntegerExpected},
        {R"({"rpm":1e3})", ReadOutcome::Unreadable, dto::kIntegerExpected},
        {R"({"rpm":true})", ReadOutcome::Unreadable, dto::kIntegerExpected},
        {R"({"rpm":2147483648})", ReadOutcome::Unreadable, dto::kIntegerExpected},
        {R"({"rpm":-2147483649})", ReadOutcome::Unreadable, dto::kIntegerExpected},
        {R"({"rpm":-2147483648})", ReadOutcome::Read, ""},
    };
    for (const ReadCase& c : cases) {
        // Each case starts from a fresh object with a value already set, so no case depends on
        // what an earlier one left behind.
        StartBlowerData data{42};
        const auto result = dto::ReadBody(c.body, data);
        EXPECT_EQ(result.outcome, c.outcome) << c.body;
        EXPECT_EQ(result.error, c.error) << c.body;
    }
    StartBlowerData data{42};
    ASSERT_EQ(dto::ReadBody(R"({})", data).outcome, ReadOutcome::Read);
    // The 42 set above is gone: reading replaces the whole object and does not merge into it, so
    // members absent from the body end up null.
    EXPECT_FALSE(data.rpm.has_value()) << "an empty object leaves the field null";
    ASSERT_EQ(dto::ReadBody(R"({"rpm":1200})", data).outcome, ReadOutcome::Read);
    EXPECT_EQ(data.rpm, 1200);
}

TEST(DtoReader, EachFieldTypeRefusesTheWrongJsonType)
{
    UserId user;
    EXPECT_EQ(dto::ReadBody(R"({"unique_name":5})", user).error, dto::kStringExpected);
    EXPECT_EQ(dto::ReadBody(R"({"unique_name":["a"]})", user).error, dto::kStringExpected);
    // Texts must be UTF-8, raw or escaped: what is read can be written back unchanged.
    EXPECT_EQ(dto::ReadBody("{\"unique_name\":\"a\x80\"}", user).error, dto::kInvalidText);
    // A lone low surrogate is valid as a JSON escape but stands for no character, so it has no
    // UTF-8 form and fails as text, not as syntax.
    EXPECT_EQ(dto::ReadBody(R"({"unique_name":"\udc00"})", user).error, dto::kInvalidText);
    // A NUL would cut the text where it is stored; JSON has no raw control characters.
    EXPECT_EQ(dto::ReadBody(std::string("{\"unique_name\":\"a\0b\"}", 21), user).error, dto::kObjectNotClosed);
    // The escaped form of NUL is refused like the raw byte, and with the same text as a syntax
    // fault.
    EXPECT_EQ(dto::ReadBody(R"({"unique_name":"a\u0000b"})", user).error, dto::kObjectNotClosed);
    EXPECT_EQ(dto::ReadBody("{\"unique_name\":\"a\tb\"}", user).error, dto::kObjectNotClosed);
    // The literal is split because a hex escape takes as many hex digits as follow; joined, the b
    // would become part of \x1f.
    EXPECT_EQ(dto::ReadBody("{\"unique_name\":\"a\x1f" "b\"}", user).error, dto::kObjectNotClosed);
    // Look-alikes that must pass: an escaped control character other than NUL, an escaped
    // backslash followed by the plain letters u0000, and a comment opener inside the text.
    ASSERT_EQ(dto::ReadBody(R"({"unique_name":"a\u0001\\u0000/*\"b"})", user).outcome, ReadOutcome::Read);
    EXPECT_EQ(user.unique_name, "a\x01\\u0000/*\"b");
    // The surrogate pair is joined into one character of four UTF-8 bytes, not stored as two
    // halves.
    ASSERT_EQ(dto::ReadBody(R"({"unique_name":"\u00fc\ud83d\ude00"})", user).outcome, ReadOutcome::Read);
    EXPECT_EQ(user.unique_name, "\xC3\xBC\xF0\x9F\x98\x80");
    SealedState sealed;
    // There is no conversion by truthiness: the number 1 and the text "true" are both refused.
    EXPECT_EQ(dto::ReadBody(R"({"isSealed":1})", sealed).error, dto::kBooleanExpected);
    EXPECT_EQ(dto::ReadBody(R"({"isSealed":"true"})", sealed).error, dto::kBooleanExpected);

    UserStateData state;
    // Out-of-range values are refused, not wrapped. Cut to eight unsigned bits, 256 would become 0
    // and -1 would become 255; cut to 32 bits, 4294967296 would become 0.
    EXPECT_EQ(dto::ReadBody(R"({"pinValidityMonths":256})", state).error, dto::kIntegerExpected);
    EXPECT_EQ(dto::ReadBody(R"({"pinValidityMonths":-1})", state).error, dto::kIntegerExpected);
    EXPECT_EQ(dto::ReadBody(R"({"userStatus":4294967296})", state).error, dto::kIntegerExpected);
    EXPECT_EQ(dto::ReadBody(R"({"properties":["a"]})", state).error, dto::kObjectExpected);
    EXPECT_EQ(dto::ReadBody(R"({"properties":{"a":1}})", state).error, dto::kStringExpected);
    // Names inside a pair list are checked as UTF-8 just like the values, since they come from the
    // client too.
    EXPECT_EQ(dto::ReadBody("{\"properties\":{\"\xEB\":\"v\"}}", state).error, dto::kInvalidText);

    ReportFilter filter;
    ASSERT_EQ(dto::ReadBody(R"({"fromTime":-9223372036854775808,"toTime":9223372036854775807})", filter).outcome,
              ReadOutcome::Read);
    EXPECT_EQ(filter.fromTime, std::numeric_limits<std::int64_t>::min());
    // One above the largest 64-bit value. As doubles, this number and the accepted limit above are
    // equal, so the range test has to work on integers.
    EXPECT_EQ(dto::ReadBody(R"({"toTime":9223372036854775808})", filter).error, dto::kIntegerExpected);

    AmbientConditions ambient;
    // A number written without a fraction is fine for a float member; the reverse, 12.5 for an
    // integer, is not.
    ASSERT_EQ(dto::ReadBody(R"({"pressure":1013,"temperature":-4.25})", ambient).outcome, ReadOutcome::Read);
    EXPECT_EQ(ambient.pressure, 1013.0f);
    EXPECT_EQ(ambient.temperature, -4.25f);
    // 1e39 fits a double but exceeds the largest float, about 3.4e38. It therefore passes the
    // parser and fails at the field, unlike 1e400, which fails as syntax.
    EXPECT_EQ(dto::ReadBody(R"({"pressure":1e39})", ambient).error, dto::kNumberExpected);
    EXPECT_EQ(dto::ReadBody(R"({"pressure":"1"})", ambient).error, dto::kNumberExpected);
    EXPECT_EQ(dto::ReadBody(R"({"pressure":NaN})", ambient).error, dto::kObjectNotClosed);
}

// Faults inside a nested object or list carry the same texts as those at the top level, with no
// hint of the depth or position where they occurred.
TEST(DtoReader, NestedObjectsAndListsAreReadAsStrictlyAsTheBody)
{
    StartCalibrationData start;
    ASSERT_EQ(dto::ReadBody(R"({"performAdjustment":true,"calibrationType":1,"calibrationPoints":[)"
                            R"({"slot":2,"lidType":"L1","targetFlowRate":100},null]})",
                            start)
                  .outcome,
              ReadOutcome::Read);
    EXPECT_EQ(start.calibrationType, 1);
    ASSERT_TRUE(start.calibrationPoints.has_value());
    // The size is asserted, not just expected, because the lines below index the list and
    // dereference its elements.
    ASSERT_EQ(start.calibrationPoints->size(), 2u);
    EXPECT_EQ((*start.calibrationPoints)[0]->slot, 2u);
    EXPECT_EQ((*start.calibrationPoints)[0]->targetFlowRate, 100.0f);
    // A null in the list is kept as an empty element, so code that walks the list must test each
    // element before using it.
    EXPECT_FALSE((*start.calibrationPoints)[1].has_value());

    EXPECT_EQ(dto::ReadBody(R"({"calibrationPoints":{}})", start).error, dto::kListExpected);
    EXPECT_EQ(dto::ReadBody(R"({"calibrationPoints":[5]})", start).error, dto::kObjectExpected);
    EXPECT_EQ(dto::ReadBody(R"({"calibrationPoints":[{"slot":1,"speed":3}]})", start).error, dto::kUnknownField);
    EXPECT_EQ(dto::ReadBody(R"({"calibrationPoints":[{"slot":-1}]})", start).error, dto::kIntegerExpected);

    SiteInitData site;
    EXPECT_EQ(dto::ReadBody(R"({"systemAdministrator":"admin"})", site).error, dto::kObjectExpected);

    // Nesting deeper than any object allows is refused by the parser, not recursed into.
    std::string deep = R"({"calibrationPoints":)";
    // The brackets balance, so the syntax text here comes from the depth alone and the body is
    // refused before its types are compared with the schema.
    deep += std::string(5000, '[') + std::string(5000, ']') + "}";
    EXPECT_EQ(dto::ReadBody(deep, start).error, dto::kObjectNotClosed);
}

// A repeated name is no error. The later value replaces the earlier one, both for members of the
// object and for names inside a pair list, which ends up with one "room" and not two.
TEST(DtoReader, DuplicateMembersTakeTheLastValue)
{
    UserStateData state;
    ASSERT_EQ(dto::ReadBody(R"({"firstName":"A","properties":{"room":"1","room":"2"},"firstName":"B"})", state).outcome,
              ReadOutcome::Read);
    EXPECT_EQ(state.firstName, "B");
    ASSERT_TRUE(state.properties.has_value());
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(*state.properties, (dto::PairList{{"room", "2"}}));
}

// An escaped quote is part of the text, not its end: what follows it inside the
// text (a "/", a number no double holds) is text, and an escaped backslash
// before the closing quote ends the text there.
TEST(DtoReader, EscapedQuotesAndBackslashesStayInsideTheText)
{
    const struct {
        const char* body;
        const char* name;
    } cases[] = {
        {R"({"unique_name":"a\"b"})", "a\"b"},
        {R"({"unique_name":"\"/*\""})", "\"/*\""},
        {R"({"unique_name":"\"1e999"})", "\"1e999"},
        {R"({"unique_name":"a\\"})", "a\\"},
        {R"({"unique_name":"\\\"//"})", "\\\"//"},
        {R"({"unique_name":"\"-1e-999","unique_name":"\\"})", "\\"},
    };
    for (const auto& c : cases) {
        UserId user;
        ASSERT_EQ(dto::ReadBody(c.body, user).outcome, ReadOutcome::Read) << c.body;
        EXPECT_EQ(user.unique_name, c.name) << c.body;
    }
    // After an escaped backslash the next quote ends the text: what follows is outside it.
    UserId user;
    EXPECT_EQ(dto::ReadBody(R"({"unique_name":"a\\"/*"})", user).error, dto::kObjectNotClosed);
}

// Reading back and writing again must give identical text. That compares the members in one step
// and needs no equality operator on the class.
TEST(DtoReader, WhatTheWriterWritesReadsBackToTheSameObject)
{
    CertificateData certificate;
    certificate.certificateType = "As-Left";
    certificate.customerAddress = Address{"Lab 3", {}, "Basel"};
    certificate.calibrationDate = 1767225600;
    certificate.calibrationResult = ToStringList({"passed", std::string("cut\0off", 7)});
    certificate.relativeDeviations = dto::List<float>{0.1f, -1.75f};
    // A present but empty list must survive as [] next to a neighbour that is null.
    certificate.measurementsSlot.emplace();
    const std::string text = dto::ToJson(certificate);
    EXPECT_NE(text.find(R"("calibrationResult":["passed","cut"])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("measurementsSlot":[],"measurementsTargetFlow":null)"), std::string::npos) << text;

    CertificateData read;
    ASSERT_EQ(dto::ReadBody(text, read).outcome, ReadOutcome::Read) << text;
    EXPECT_EQ(dto::ToJson(read), text);
    // Equality is exact, with no tolerance: the shortest text for a float is still enough to
    // restore the same float.
    EXPECT_EQ(read.relativeDeviations, certificate.relativeDeviations);

    // The ten bytes are a control character, a quote, a backslash, a three-byte and a four-byte
    // character. Each is written as an escape and must come back as the original bytes.
    Nonce odd{std::string("\x01\"\\\xE2\x82\xAC\xF0\x9F\x98\x80", 10)};
    Nonce back;
    ASSERT_EQ(dto::ReadBody(dto::ToJson(odd), back).outcome, ReadOutcome::Read);
    EXPECT_EQ(back.data, odd.data);
}

// Schema names carry no namespace, as HashDto shows, so two classes with the same name in
// different namespaces would collide in a lookup by name.
TEST(DtoTables, NamesAreTheClassNamesAndMembersAreUnique)
{
    EXPECT_EQ(ManualTimerCheckProgressDTO::Describe().name, "ManualTimerCheckProgressDTO");
    EXPECT_EQ(kesto::mesh::schema::HashDto::Describe().name, "HashDto");
    for (const dto::Schema* schema :
         {&CertificateData::Describe(), &TimeCertificateData::Describe(), &UserStateData::Describe(),
          &SimulatorValues::Describe(), &AnemometerDeviceInfo::Describe(), &ReportEntry::Describe()}) {
        // Each pair of fields is compared once. Two rows with one name would write the same key
        // twice, and a reader that keeps the last value would lose the other.
        for (std::size_t i = 0; i < schema->fields.size(); ++i) {
            for (std::size_t k = i + 1; k < schema->fields.size(); ++k) {
                EXPECT_NE(schema->fields[i].name, schema->fields[k].name) << schema->name;
            }
        }
    }
    // These counts follow the tables, so adding or removing a row in either class means changing
    // the number here.
    EXPECT_EQ(CertificateData::Describe().fields.size(), 37u);
    EXPECT_EQ(TimeCertificateData::Describe().fields.size(), 24u);
    EXPECT_EQ(ErrorStatusDto::Describe().fields[1].description, "Status code");
    EXPECT_EQ(dto::MissingBodyText("start_blower_data"), "Missing valid body parameter 'start_blower_data'");
}

TEST(DtoTables, EveryObjectIsRegisteredOnceWithTheObjectsItNests)
{
    // Insertion reports false for a name already present, which is how a second registration under
    // one name is caught.
    std::set<std::string_view> names;
    for (const dto::Schema* schema : AllDataObjects()) {
        EXPECT_TRUE(names.insert(schema->name).second) << schema->name;
        // The comparison is by address: the lookup must return the very schema that was
        // registered, not an equal copy.
        EXPECT_EQ(FindDataObject(schema->name), schema);
        for (const dto::Field& field : schema->fields) {
            // A list is looked through to its element type, one level deep, so objects that appear
            // only as list elements must be registered as well.
            const dto::TypeInfo* type = field.type->kind == dto::Kind::List ? field.type->element : field.type;
            if (type->kind == dto::Kind::Object) {
                EXPECT_EQ(FindDataObject(type->schema().name), &type->schema()) << schema->name << "." << field.name;
            }
        }
    }
    // An unknown name gives a null pointer, so callers have to test the result before using it.
    EXPECT_EQ(FindDataObject("NoSuchObject"), nullptr);
}

// An empty input still gives a list that is present, so clients receive [] here and can iterate
// without a null check.
TEST(DtoToStringList, EmptyInputGivesAnEmptyArrayNeverNull)
{
    CertificateData certificate;
    certificate.referenceDeviceType = ToStringList({});
    EXPECT_NE(dto::ToJson(certificate).find(R"("referenceDeviceType":[])"), std::string::npos);
}

}  // namespace
}  // namespace korvan::web
