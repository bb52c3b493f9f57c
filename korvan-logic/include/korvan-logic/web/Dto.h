#pragma once

// Data objects of the REST API: plain structs whose fields are all nullable,
// each described once by a table of its fields (JSON name, type, place). One
// generic reader and one generic writer walk those tables; the API document
// describes the objects from the same tables.
//
// Writing: one compact JSON object, members in the table's order, a null field
// written as null in its place, NaN and infinities written as null.
// Reading: strict. The body must begin with "{" (or be the JSON value null,
// which reads as "no object"); an undeclared member, a member of the wrong JSON
// type, an integer out of its field's range or any text after the object makes
// the whole body unreadable. A missing member leaves its field null; of
// duplicate members the last one counts.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Json {
class Value;
}

namespace korvan::web::dto {

template <class T>
using Nullable = std::optional<T>;
// A JSON object of texts whose members keep their order (user properties).
using PairList = std::vector<std::pair<std::string, std::string>>;
template <class T>
using List = std::vector<Nullable<T>>;

// Field types, by the names the API document and the object tables use.
using String = Nullable<std::string>;
using Boolean = Nullable<bool>;
using Int32 = Nullable<std::int32_t>;
using UInt8 = Nullable<std::uint8_t>;
using UInt32 = Nullable<std::uint32_t>;
using Int64 = Nullable<std::int64_t>;
using Float32 = Nullable<float>;
using Float64 = Nullable<double>;
using Pairs = Nullable<PairList>;
template <class X>
using Object = Nullable<X>;
template <class E>
using ListOf = Nullable<List<E>>;

enum class Kind : std::uint8_t { String, Boolean, Int32, UInt8, UInt32, Int64, Float32, Float64, Object, List, PairList };

struct Schema;
struct TypeInfo;

// Reading stops at the first fault; its text is the answer's message.
struct ReadError {
    std::string text;
};

// How a nullable value of one type is written, read and documented. `value`
// points to a Nullable<T> of the type.
struct TypeInfo {
    Kind kind;
    const TypeInfo* element;  // List: the element's type
    const Schema& (*schema)();  // Object: the nested object's table
    void (*write)(const void* value, std::string& out);
    bool (*read)(const Json::Value& json, void* value, ReadError& error);
};

struct Field {
    std::string_view name;
    const TypeInfo* type;
    void* (*member)(void* object);
    std::string_view description = {};
    // Documented as never null: the server never writes it null, and a body
    // that gives it null (or leaves it out) is refused.
    bool nullable = true;

    const void* Member(const void* object) const { return member(const_cast<void*>(object)); }
};

struct Schema {
    std::string_view name;  // the type name of the API document
    std::span<const Field> fields;
};

// The generic parts, shared by every table.
void WriteObject(const void* object, const Schema& schema, std::string& out);
bool ReadObject(const Json::Value& json, void* object, const Schema& schema, ReadError& error);
void WriteString(const Nullable<std::string>& value, std::string& out);
// The text as a JSON string, exactly as a String field writes it.
void WriteText(std::string_view text, std::string& out);
// How many of text's first characters a JSON string holds as they stand
// (printable ASCII other than '"' and '\\'); the rest needs WriteText.
inline std::size_t PlainTextLength(std::string_view text)
{
    std::size_t length = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') {
            break;
        }
        ++length;
    }
    return length;
}
bool ReadString(const Json::Value& json, Nullable<std::string>& value, ReadError& error);
void WriteBoolean(const Nullable<bool>& value, std::string& out);
bool ReadBoolean(const Json::Value& json, Nullable<bool>& value, ReadError& error);
void WriteInteger(std::int64_t value, std::string& out);
bool ReadInteger(const Json::Value& json, std::int64_t minimum, std::int64_t maximum, std::int64_t& value,
                 ReadError& error);
void WriteFloat(float value, std::string& out);
void WriteDouble(double value, std::string& out);
bool ReadDouble(const Json::Value& json, bool singlePrecision, double& value, ReadError& error);
void WritePairs(const Nullable<PairList>& value, std::string& out);
bool ReadPairs(const Json::Value& json, Nullable<PairList>& value, ReadError& error);
bool ExpectList(const Json::Value& json, ReadError& error);
unsigned ListSize(const Json::Value& json);
const Json::Value& ListElement(const Json::Value& json, unsigned index);
bool IsNull(const Json::Value& json);

template <class T>
struct TypeOf;

namespace detail {

template <class T, Kind K>
struct IntegerType {
    static void Write(const void* value, std::string& out)
    {
        const auto& v = *static_cast<const Nullable<T>*>(value);
        if (v) {
            WriteInteger(static_cast<std::int64_t>(*v), out);
        } else {
            out += "null";
        }
    }
    static bool Read(const Json::Value& json, void* value, ReadError& error)
    {
        auto& v = *static_cast<Nullable<T>*>(value);
        if (IsNull(json)) {
            v.reset();
            return true;
        }
        std::int64_t read = 0;
        if (!ReadInteger(json, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), read, error)) {
            return false;
        }
        v = static_cast<T>(read);
        return true;
    }
    static constexpr TypeInfo info{K, nullptr, nullptr, &Write, &Read};
};

template <class T, Kind K>
struct FloatType {
    static void Write(const void* value, std::string& out)
    {
        const auto& v = *static_cast<const Nullable<T>*>(value);
        if (!v) {
            out += "null";
        } else if constexpr (K == Kind::Float32) {
            WriteFloat(*v, out);
        } else {
            WriteDouble(*v, out);
        }
    }
    static bool Read(const Json::Value& json, void* value, ReadError& error)
    {
        auto& v = *static_cast<Nullable<T>*>(value);
        if (IsNull(json)) {
            v.reset();
            return true;
        }
        double read = 0;
        if (!ReadDouble(json, K == Kind::Float32, read, error)) {
            return false;
        }
        v = static_cast<T>(read);
        return true;
    }
    static constexpr TypeInfo info{K, nullptr, nullptr, &Write, &Read};
};

}  // namespace detail

template <>
struct TypeOf<Nullable<std::string>> {
    static void Write(const void* v, std::string& out) { WriteString(*static_cast<const Nullable<std::string>*>(v), out); }
    static bool Read(const Json::Value& j, void* v, ReadError& e)
    {
        return ReadString(j, *static_cast<Nullable<std::string>*>(v), e);
    }
    static constexpr TypeInfo info{Kind::String, nullptr, nullptr, &Write, &Read};
};

template <>
struct TypeOf<Nullable<bool>> {
    static void Write(const void* v, std::string& out) { WriteBoolean(*static_cast<const Nullable<bool>*>(v), out); }
    static bool Read(const Json::Value& j, void* v, ReadError& e)
    {
        return ReadBoolean(j, *static_cast<Nullable<bool>*>(v), e);
    }
    static constexpr TypeInfo info{Kind::Boolean, nullptr, nullptr, &Write, &Read};
};

template <>
struct TypeOf<Nullable<std::int32_t>> : detail::IntegerType<std::int32_t, Kind::Int32> {};
template <>
struct TypeOf<Nullable<std::uint8_t>> : detail::IntegerType<std::uint8_t, Kind::UInt8> {};
template <>
struct TypeOf<Nullable<std::uint32_t>> : detail::IntegerType<std::uint32_t, Kind::UInt32> {};
template <>
struct TypeOf<Nullable<std::int64_t>> : detail::IntegerType<std::int64_t, Kind::Int64> {};
template <>
struct TypeOf<Nullable<float>> : detail::FloatType<float, Kind::Float32> {};
template <>
struct TypeOf<Nullable<double>> : detail::FloatType<double, Kind::Float64> {};

template <>
struct TypeOf<Nullable<PairList>> {
    static void Write(const void* v, std::string& out) { WritePairs(*static_cast<const Nullable<PairList>*>(v), out); }
    static bool Read(const Json::Value& j, void* v, ReadError& e)
    {
        return ReadPairs(j, *static_cast<Nullable<PairList>*>(v), e);
    }
    static constexpr TypeInfo info{Kind::PairList, nullptr, nullptr, &Write, &Read};
};

// A nested object: any struct with `static const Schema& Describe()`.
template <class X>
    requires requires { { X::Describe() } -> std::same_as<const Schema&>; }
struct TypeOf<Nullable<X>> {
    static void Write(const void* v, std::string& out)
    {
        const auto& value = *static_cast<const Nullable<X>*>(v);
        if (value) {
            WriteObject(&*value, X::Describe(), out);
        } else {
            out += "null";
        }
    }
    static bool Read(const Json::Value& j, void* v, ReadError& e)
    {
        auto& value = *static_cast<Nullable<X>*>(v);
        if (IsNull(j)) {
            value.reset();
            return true;
        }
        X read{};
        if (!ReadObject(j, &read, X::Describe(), e)) {
            return false;
        }
        value = std::move(read);
        return true;
    }
    static constexpr TypeInfo info{Kind::Object, nullptr, &X::Describe, &Write, &Read};
};

template <class E>
struct TypeOf<Nullable<List<E>>> {
    using Element = TypeOf<Nullable<E>>;
    static void Write(const void* v, std::string& out)
    {
        const auto& value = *static_cast<const Nullable<List<E>>*>(v);
        if (!value) {
            out += "null";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& element : *value) {
            if (!first) {
                out += ',';
            }
            first = false;
            Element::Write(&element, out);
        }
        out += ']';
    }
    static bool Read(const Json::Value& j, void* v, ReadError& e)
    {
        auto& value = *static_cast<Nullable<List<E>>*>(v);
        if (IsNull(j)) {
            value.reset();
            return true;
        }
        if (!ExpectList(j, e)) {
            return false;
        }
        List<E> read(ListSize(j));
        for (unsigned i = 0; i < read.size(); ++i) {
            if (!Element::Read(ListElement(j, i), &read[i], e)) {
                return false;
            }
        }
        value = std::move(read);
        return true;
    }
    static constexpr TypeInfo info{Kind::List, &Element::info, nullptr, &Write, &Read};
};

// One row of a table: `MakeField<&Class::member>("member")`.
template <auto Member>
struct MemberOf;
template <class C, class T, T C::*Member>
struct MemberOf<Member> {
    using Class = C;
    using Type = T;
    static void* Get(void* object) { return &(static_cast<C*>(object)->*Member); }
};

template <auto Member>
constexpr Field MakeField(std::string_view name, std::string_view description = {})
{
    using M = MemberOf<Member>;
    return Field{name, &TypeOf<typename M::Type>::info, &M::Get, description};
}

constexpr Field NotNull(Field field)
{
    field.nullable = false;
    return field;
}

enum class ReadOutcome {
    Read,        // the object was read
    Null,        // the body is the JSON value null: no object
    Unreadable,  // error holds the reader's text
};

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::Unreadable;
    std::string error;
};

// Reads a request body into object, which starts empty (all fields null).
ReadResult ReadBody(std::string_view body, void* object, const Schema& schema);

template <class T>
ReadResult ReadBody(std::string_view body, T& object)
{
    object = T{};
    return ReadBody(body, &object, T::Describe());
}

template <class T>
std::string ToJson(const T& object)
{
    std::string out;
    WriteObject(&object, T::Describe(), out);
    return out;
}

// A JSON array of objects (answers that are lists of one object type).
template <class T>
std::string ToJsonArray(const std::vector<T>& objects)
{
    std::string out = "[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        WriteObject(&objects[i], T::Describe(), out);
    }
    out += ']';
    return out;
}

// Reads a body that is one JSON value of any kind (a route that takes a text,
// a number or an object alike) as strictly as ReadBody: no comments, no
// byte-order mark, nothing after the value, nesting capped. False, with json
// untouched and error the reader's text, otherwise.
bool ReadValue(std::string_view body, Json::Value& json, std::string& error);

// The answer text of a body that is the JSON value null.
std::string MissingBodyText(std::string_view bodyName);

// Texts of an unreadable body.
inline constexpr std::string_view kObjectExpected =
    "[oatpp::parser::json::mapping::Deserializer::readObject()]: Error. '{' - expected";
inline constexpr std::string_view kObjectNotClosed =
    "[oatpp::parser::json::mapping::Deserializer::readObject()]: Error. '}' - expected";
inline constexpr std::string_view kUnknownField =
    "[oatpp::parser::json::mapping::Deserializer::readObject()]: Error. Unknown field";
inline constexpr std::string_view kBooleanExpected =
    "[oatpp::parser::json::mapping::Deserializer::readBooleanValue()]: Error. 'true' or 'false' - expected.";
inline constexpr std::string_view kStringExpected = "[oatpp::parser::json::Utils::preparseString()]: Error. '\"' - expected";
inline constexpr std::string_view kInvalidText = "Error. Text that is not UTF-8";
inline constexpr std::string_view kListExpected =
    "[oatpp::parser::json::mapping::Deserializer::deserializeList()]: Error. '[' - expected";
inline constexpr std::string_view kIntegerExpected = "Error. Integer in the range of its field expected";
inline constexpr std::string_view kNumberExpected = "Error. Number in the range of its field expected";
inline constexpr std::string_view kValueExpected = "Error. One JSON value expected";
// A value the addressed setting cannot take (a text for a number, a list for a text).
inline constexpr std::string_view kSettingValueExpected = "Error. Value of the setting's type expected";

}  // namespace korvan::web::dto
