#include "korvan-logic/web/Endpoint.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace korvan::web {

namespace {

constexpr std::array<std::pair<Method, const char*>, 7> kMethodNames{{
    {Method::kGet, "GET"},
    {Method::kPost, "POST"},
    {Method::kPut, "PUT"},
    {Method::kDelete, "DELETE"},
    {Method::kPatch, "PATCH"},
    {Method::kHead, "HEAD"},
    {Method::kOptions, "OPTIONS"},
}};

// JSON string content as the API writes it: quotes, backslash and "/" escaped,
// control characters and every non-ASCII character as \uXXXX.
void AppendJsonString(std::string& out, const std::string& text)
{
    out += '"';
    char buffer[16];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '/': out += "\\/"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (c < 0x20) {
            std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
            out += buffer;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // Decode one UTF-8 sequence; a broken one becomes "?".
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size()) {
            out += '?';
            continue;
        }
        std::uint32_t code = c & (0xFF >> (length + 1));
        bool valid = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = valid && (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            out += '?';
            continue;
        }
        i += length - 1;
        if (code >= 0x10000) {
            code -= 0x10000;
            std::snprintf(buffer, sizeof buffer, "\\u%04X\\u%04X", 0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF));
        } else {
            std::snprintf(buffer, sizeof buffer, "\\u%04X", code);
        }
        out += buffer;
    }
    out += '"';
}

}  // namespace

const char* ReasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching";
    case 200: return "OK";
    case 302: return "Moved Temporarily";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return nullptr;
    }
}

const char* MethodName(Method method)
{
    for (const auto& [value, name] : kMethodNames) {
        if (value == method) {
            return name;
        }
    }
    return "GET";
}

std::optional<Method> MethodFromName(const std::string& name)
{
    for (const auto& [value, text] : kMethodNames) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Headers::Get(const std::string& name) const
{
    for (const auto& [field, value] : fields_) {
        if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Request::QueryValue(const std::string& name) const
{
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string_view pair(query.data() + start, end - start);
        const auto equals = pair.find('=');
        const auto key = pair.substr(0, equals);
        if (!pair.empty() && key == name) {
            return equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> Request::ParamText(const std::string& name) const
{
    const auto found = params.find(name);
    if (found == params.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::uint64_t Request::ParamUInt64(const std::string& name) const
{
    const auto text = ParamText(name).value_or("0");
    return std::strtoull(text.c_str(), nullptr, 10);
}

std::int64_t Request::ParamInt64(const std::string& name) const
{
    const auto text = ParamText(name).value_or("0");
    return std::strtoll(text.c_str(), nullptr, 10);
}

bool Request::ParamBool(const std::string& name) const
{
    return ParamText(name).value_or("false") == "true";
}

double Request::ParamDouble(const std::string& name) const
{
    const auto text = ParamText(name).value_or("0");
    return std::strtod(text.c_str(), nullptr);
}

std::shared_ptr<Response> Response::Text(int status, std::string text)
{
    auto response = std::make_shared<Response>();
    response->status = status;
    response->body = std::move(text);
    response->contentType = kTextContentType;
    return response;
}

std::shared_ptr<Response> Response::Json(int status, std::string jsonText)
{
    auto response = Text(status, std::move(jsonText));
    response->contentType = "application/json";
    return response;
}

std::shared_ptr<Response> Response::File(std::string bytes, std::optional<std::string> contentType)
{
    auto response = Text(200, std::move(bytes));
    response->contentType = std::move(contentType);
    return response;
}

std::shared_ptr<Response> Response::Empty(int status)
{
    auto response = Text(status, std::string());
    response->contentType.reset();
    return response;
}

std::shared_ptr<Response> Response::Aside(AsideTask task)
{
    auto response = std::make_shared<Response>();
    response->aside = std::move(task);
    return response;
}

std::shared_ptr<Response> Response::OffLoop(OffLoopTask task, std::function<void()> askToEnd)
{
    auto response = std::make_shared<Response>();
    response->offLoop = std::move(task);
    response->offLoopEnd = std::move(askToEnd);
    return response;
}

std::shared_ptr<Response> Response::Redirect(std::string location)
{
    auto response = Empty(302);
    response->headers.emplace_back("Location", std::move(location));
    return response;
}

std::shared_ptr<Response> Response::Error(int status, const std::string& message,
                                          std::vector<std::pair<std::string, std::string>> headers)
{
    std::string body = "{\"status\":\"ERROR\",\"code\":" + std::to_string(status) + ",\"message\":";
    AppendJsonString(body, message);
    body += '}';
    auto response = Json(status, std::move(body));
    response->headers = std::move(headers);
    response->closeConnection = true;
    return response;
}

}  // namespace korvan::web
