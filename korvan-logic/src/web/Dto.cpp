#include "korvan-logic/web/Dto.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>

#include <json/json.h>

namespace korvan::web::dto {

namespace {

// No data object nests deeper than a few levels; a body nested deeper than this
// is refused by the parser before any recursion could grow with it.
constexpr int kNestingLimit = 64;

// objectRoot: the document must be an object (or an array); otherwise any
// single value is a document.
std::unique_ptr<Json::CharReader> MakeReader(bool objectRoot)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Of duplicate members the last one counts, as clients expect of JSON objects.
    builder["rejectDupKeys"] = false;
    builder["stackLimit"] = kNestingLimit;
    builder["strictRoot"] = objectRoot;
    // A byte-order mark is no part of JSON text on the network.
    builder["skipBom"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

Json::CharReader& Reader()
{
    thread_local const std::unique_ptr<Json::CharReader> reader = MakeReader(true);
    return *reader;
}

Json::CharReader& ValueReader()
{
    thread_local const std::unique_ptr<Json::CharReader> reader = MakeReader(false);
    return *reader;
}

// A number the parser reads must be one a double holds: beyond its range
// the parser would make it infinite or, below it, zero.
bool FitsADouble(std::string_view number)
{
    double value = 0.0;
    const auto* end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, value);
    if (error != std::errc() || stop != end || !std::isfinite(value)) {
        return false;
    }
    const auto mantissa = number.substr(0, number.find_first_of("eE"));
    return value != 0.0 || mantissa.find_first_of("123456789") == std::string_view::npos;
}

// What the parser lets through although JSON or this reader does not: a
// control character in a text, raw or escaped as a NUL (which would cut the text
// short wherever it is stored), or between values (where the parser takes a NUL
// for the end), a comment, a number no double holds. One pass
// over the bytes, before the parser sees them.
bool IsPlainJson(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (static_cast<unsigned char>(text[i]) < 0x20) {
                    return false;
                }
                if (text[i] == '\\') {
                    if (text.substr(i + 1, 5) == "u0000") {
                        return false;
                    }
                    ++i;
                }
            }
            ++i;
        } else if (c == '/' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
            // A control byte between values, a NUL above all, would end the
            // parser's text early and leave what follows it unread.
            return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const auto end = std::min(text.find_first_not_of("+-.0123456789eE", i), text.size());
            if (!FitsADouble(text.substr(i, end - i))) {
                return false;
            }
            i = end;
        } else {
            ++i;
        }
    }
    return true;
}

bool Parse(Json::CharReader& reader, std::string_view body, Json::Value& json)
{
    if (!IsPlainJson(body)) {
        return false;
    }
    try {
        return reader.parse(body.data(), body.data() + body.size(), &json, nullptr);
    } catch (const std::exception&) {
        // The parser throws, rather than fails, on nesting beyond its limit.
        return false;
    }
}

void Fail(ReadError& error, std::string_view text)
{
    error.text.assign(text);
}

constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(unsigned codePoint, std::string& out)
{
    out += "\\u";
    out += kHex[(codePoint >> 12) & 0xF];
    out += kHex[(codePoint >> 8) & 0xF];
    out += kHex[(codePoint >> 4) & 0xF];
    out += kHex[codePoint & 0xF];
}

// Length of the valid UTF-8 sequence at text[i] and its code point; 0 when the
// bytes there are no valid sequence.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, unsigned& codePoint)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(i);
    std::size_t length = 0;
    unsigned minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Whether text is UTF-8 throughout. The parser passes any bytes on; a text
// field takes only what it can give back unchanged.
bool IsUtf8(const char* begin, const char* end)
{
    const std::string_view text(begin, static_cast<std::size_t>(end - begin));
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        unsigned codePoint = 0;
        const std::size_t length = DecodeUtf8(text, i, codePoint);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// The text as a JSON string of ASCII characters only: whatever bytes a field
// holds, the answer is valid JSON. Bytes that are no UTF-8 become U+FFFD.
void AppendQuoted(std::string_view text, std::string& out)
{
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the run of characters that need no escape in one go.
        const std::size_t run = i + PlainTextLength(text.substr(i));
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                AppendEscaped(c, out);
            } else {
                unsigned codePoint = 0;
                const std::size_t length = DecodeUtf8(text, i, codePoint);
                if (length == 0) {
                    AppendEscaped(0xFFFD, out);
                    ++i;
                    continue;
                }
                if (codePoint >= 0x10000) {
                    const unsigned v = codePoint - 0x10000;
                    AppendEscaped(0xD800 + (v >> 10), out);
                    AppendEscaped(0xDC00 + (v & 0x3FF), out);
                } else {
                    AppendEscaped(codePoint, out);
                }
                i += length;
                continue;
            }
        }
        ++i;
    }
    out += '"';
}

template <class T>
void AppendNumber(T value, std::string& out)
{
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc{}) {
        out += "null";
        return;
    }
    out.append(buffer.data(), end);
}

const Field* FindField(const Schema& schema, const char* name, std::size_t length)
{
    const std::string_view wanted(name, length);
    for (const Field& field : schema.fields) {
        if (field.name == wanted) {
            return &field;
        }
    }
    return nullptr;
}

}  // namespace

bool IsNull(const Json::Value& json)
{
    return json.isNull();
}

void WriteObject(const void* object, const Schema& schema, std::string& out)
{
    out += '{';
    bool first = true;
    for (const Field& field : schema.fields) {
        if (!first) {
            out += ',';
        }
        first = false;
        AppendQuoted(field.name, out);
        out += ':';
        field.type->write(field.Member(object), out);
    }
    out += '}';
}

bool ReadObject(const Json::Value& json, void* object, const Schema& schema, ReadError& error)
{
    if (!json.isObject()) {
        Fail(error, kObjectExpected);
        return false;
    }
    for (auto it = json.begin(); it != json.end(); ++it) {
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        const Field* field = FindField(schema, name, static_cast<std::size_t>(end - name));
        if (field == nullptr) {
            Fail(error, kUnknownField);
            return false;
        }
        if (!field->type->read(*it, field->member(object), error)) {
            return false;
        }
    }
    return true;
}

void WriteString(const Nullable<std::string>& value, std::string& out)
{
    if (value) {
        AppendQuoted(*value, out);
    } else {
        out += "null";
    }
}

void WriteText(std::string_view text, std::string& out)
{
    AppendQuoted(text, out);
}

bool ReadString(const Json::Value& json, Nullable<std::string>& value, ReadError& error)
{
    if (json.isNull()) {
        value.reset();
        return true;
    }
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!json.isString() || !json.getString(&begin, &end)) {
        Fail(error, kStringExpected);
        return false;
    }
    if (!IsUtf8(begin, end)) {
        Fail(error, kInvalidText);
        return false;
    }
    value.emplace(begin, end);
    return true;
}

void WriteBoolean(const Nullable<bool>& value, std::string& out)
{
    out += !value ? "null" : (*value ? "true" : "false");
}

bool ReadBoolean(const Json::Value& json, Nullable<bool>& value, ReadError& error)
{
    if (json.isNull()) {
        value.reset();
        return true;
    }
    if (!json.isBool()) {
        Fail(error, kBooleanExpected);
        return false;
    }
    value = json.asBool();
    return true;
}

void WriteInteger(std::int64_t value, std::string& out)
{
    AppendNumber(value, out);
}

bool ReadInteger(const Json::Value& json, std::int64_t minimum, std::int64_t maximum, std::int64_t& value,
                 ReadError& error)
{
    // Integers only: 5.0 or 1e3 is no value of an integer field, and a value out
    // of the field's range is refused rather than cut to its width.
    if (json.type() == Json::intValue) {
        value = json.asInt64();
    } else if (json.type() == Json::uintValue && json.asUInt64() <= static_cast<std::uint64_t>(maximum)) {
        value = static_cast<std::int64_t>(json.asUInt64());
    } else {
        Fail(error, kIntegerExpected);
        return false;
    }
    if (value < minimum || value > maximum) {
        Fail(error, kIntegerExpected);
        return false;
    }
    return true;
}

void WriteFloat(float value, std::string& out)
{
    // JSON has no NaN or infinity; a value that is none is written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Readers take "-0" for the integer 0: negative zero is written as 0.
    AppendNumber(value == 0.0f ? 0.0f : value, out);
}

void WriteDouble(double value, std::string& out)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    AppendNumber(value == 0.0 ? 0.0 : value, out);
}

bool ReadDouble(const Json::Value& json, bool singlePrecision, double& value, ReadError& error)
{
    const auto type = json.type();
    if (type != Json::intValue && type != Json::uintValue && type != Json::realValue) {
        Fail(error, kNumberExpected);
        return false;
    }
    value = json.asDouble();
    if (!std::isfinite(value) || (singlePrecision && std::fabs(value) > std::numeric_limits<float>::max())) {
        Fail(error, kNumberExpected);
        return false;
    }
    return true;
}

void WritePairs(const Nullable<PairList>& value, std::string& out)
{
    if (!value) {
        out += "null";
        return;
    }
    out += '{';
    bool first = true;
    for (const auto& [name, text] : *value) {
        if (!first) {
            out += ',';
        }
        first = false;
        AppendQuoted(name, out);
        out += ':';
        AppendQuoted(text, out);
    }
    out += '}';
}

bool ReadPairs(const Json::Value& json, Nullable<PairList>& value, ReadError& error)
{
    if (json.isNull()) {
        value.reset();
        return true;
    }
    if (!json.isObject()) {
        Fail(error, kObjectExpected);
        return false;
    }
    PairList pairs;
    pairs.reserve(json.size());
    for (auto it = json.begin(); it != json.end(); ++it) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!it->isString() || !it->getString(&begin, &end)) {
            Fail(error, kStringExpected);
            return false;
        }
        const char* nameEnd = nullptr;
        const char* name = it.memberName(&nameEnd);
        if (!IsUtf8(begin, end) || !IsUtf8(name, nameEnd)) {
            Fail(error, kInvalidText);
            return false;
        }
        pairs.emplace_back(std::string(name, nameEnd), std::string(begin, end));
    }
    value = std::move(pairs);
    return true;
}

bool ExpectList(const Json::Value& json, ReadError& error)
{
    if (!json.isArray()) {
        Fail(error, kListExpected);
        return false;
    }
    return true;
}

unsigned ListSize(const Json::Value& json)
{
    return json.size();
}

const Json::Value& ListElement(const Json::Value& json, unsigned index)
{
    return json[index];
}

ReadResult ReadBody(std::string_view body, void* object, const Schema& schema)
{
    ReadResult result;
    if (body.empty() || body.front() != '{') {
        // The JSON value null (blanks after it allowed) is a readable body that
        // holds no object.
        if (body.substr(0, 4) == "null" && body.find_first_not_of(" \t\r\n", 4) == std::string_view::npos) {
            result.outcome = ReadOutcome::Null;
            return result;
        }
        result.error.assign(kObjectExpected);
        return result;
    }
    Json::Value json;
    if (!Parse(Reader(), body, json)) {
        result.error.assign(kObjectNotClosed);
        return result;
    }
    ReadError error;
    if (!ReadObject(json, object, schema, error)) {
        result.error = std::move(error.text);
        return result;
    }
    result.outcome = ReadOutcome::Read;
    return result;
}

bool ReadValue(std::string_view body, Json::Value& json, std::string& error)
{
    Json::Value parsed;
    if (!Parse(ValueReader(), body, parsed)) {
        error.assign(kValueExpected);
        return false;
    }
    json = std::move(parsed);
    return true;
}

std::string MissingBodyText(std::string_view bodyName)
{
    std::string text = "Missing valid body parameter '";
    text += bodyName;
    text += '\'';
    return text;
}

}  // namespace korvan::web::dto
