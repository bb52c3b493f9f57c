/*
 * Reads values out of a request and builds the answers to it. The Response factories build on one
 * another: Json, File, Streamed and Empty start from Text, Redirect from Empty and Error from
 * Json, each changing what differs. Content sits either in the body or in an AnswerSource that is
 * pulled part by part with Next; DrainSource turns the second form into the first. Aside and
 * OffLoop carry a task instead of content.
 */
#include "korvan-logic/web/Endpoint.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvan::web {

namespace {

// Serves both directions, MethodName and MethodFromName. The array size has to match the rows:
// with a row too few, the last entry would hold a null name for MethodFromName to compare with.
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
    // The longest text written here is a surrogate pair, twelve characters and the closing zero.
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
        // Drops the lead byte alone; the bytes after it are looked at afresh, so an ASCII
        // character, such as a quote, behind a broken sequence is still escaped as usual.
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

// Gives null for a status not listed, so the caller has to test the result before using it as
// text.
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
    // Reached for a value that has no row in the table.
    return "GET";
}

std::optional<Method> MethodFromName(const std::string& name)
{
    for (const auto& [value, text] : kMethodNames) {
        // Case counts here, unlike in header names: "get" is no method.
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Headers::Get(const std::string& name) const
{
    for (const auto& [field, value] : fields_) {
        // The sizes are compared first because strncasecmp looks at name.size() characters only;
        // without that, "Content" would match "Content-Type". Of repeated fields the first one is
        // returned.
        if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Returns the first match as it stands in the query, with no percent-decoding. In "a=1&b&c=x=y", a
// gives "1", b an empty text, c gives "x=y" and d nothing, so a key without a value differs from a
// missing one.
std::optional<std::string> Request::QueryValue(const std::string& name) const
{
    std::size_t start = 0;
    // Start may equal the size, for an empty query or after a final '&'. That yields one empty
    // pair, which is skipped, and the next start lies past the end and stops the loop.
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

// A missing parameter and one without a leading number both give 0, and "12ab" gives 12. A caller
// that has to tell these apart reads ParamText instead.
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
    // Only the exact text "true" counts; "TRUE", "1" and a missing parameter are false.
    return ParamText(name).value_or("false") == "true";
}

double Request::ParamDouble(const std::string& name) const
{
    const auto text = ParamText(name).value_or("0");
    // strtod expects the decimal point of the process's C locale, which is "." unless the program
    // has changed it.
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

// The body stays empty, as the content comes from the source.
std::shared_ptr<Response> Response::Streamed(std::shared_ptr<AnswerSource> source,
                                             std::optional<std::string> contentType)
{
    auto response = Text(200, std::string());
    response->source = std::move(source);
    response->contentType = std::move(contentType);
    return response;
}

namespace {

// What one part of a file or a kept text holds: the socket's queue takes
// about as much at once, and a connection holds no more than this of it.
constexpr std::size_t kSourcePartBytes = 64 * 1024;

// Hands out a text in parts without copying it whole. The view must point into memory that owner
// keeps alive, since the view itself holds nothing. A text of 150000 bytes comes as 65536, 65536
// and 18928 bytes, and then Next returns false.
class SharedText : public AnswerSource {
public:
    SharedText(std::shared_ptr<const void> owner, std::string_view text) : owner_(std::move(owner)), text_(text) {}
    std::uint64_t Size() const override { return text_.size(); }
    bool Next(std::string& part) override
    {
        const auto piece = text_.substr(at_, kSourcePartBytes);
        part.assign(piece);
        at_ += piece.size();
        return !piece.empty();
    }

private:
    std::shared_ptr<const void> owner_;
    std::string_view text_;
    std::size_t at_ = 0;
};

// Owns the descriptor and closes it when destroyed; copying is ruled out because two copies would
// close the same descriptor twice.
class OpenFile : public AnswerSource {
public:
    OpenFile(int descriptor, std::uint64_t size) : descriptor_(descriptor), size_(size) {}
    ~OpenFile() override { ::close(descriptor_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    std::uint64_t Size() const override { return size_; }
    // A file that shrank or grew since its length was taken is no longer the
    // body announced.
    bool Next(std::string& part) override
    {
        // at_ grows by no more than was wanted, so it cannot pass size_ and the subtraction cannot
        // wrap. Bytes added to the file later are not read.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSourcePartBytes, size_ - at_));
        part.resize(want);
        std::size_t got = 0;
        while (got < want) {
            // pread may return fewer bytes than asked, hence the loop. A count of 0 before the
            // part is full means that the file has become shorter, which ends in failure; part
            // then holds no usable content.
            const auto count = ::pread(descriptor_, part.data() + got, want - got, static_cast<off_t>(at_ + got));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(count);
        }
        at_ += got;
        // Nothing was wanted once the whole size is handed out, so false stands for the end as
        // well as for a failure. The caller tells them apart by counting against Size().
        return got > 0;
    }

private:
    int descriptor_;
    std::uint64_t size_;
    std::uint64_t at_ = 0;
};

}  // namespace

std::shared_ptr<AnswerSource> SharedTextSource(std::shared_ptr<const void> owner, std::string_view text)
{
    return std::make_shared<SharedText>(std::move(owner), text);
}

// Takes the descriptor over in each case: it is closed here on refusal and by OpenFile otherwise,
// so the caller must not close it. A negative one, as from a failed open, gives null. Only regular
// files pass, as the size from fstat serves as the body's length.
std::shared_ptr<AnswerSource> FileSource(int descriptor)
{
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        return nullptr;
    }
    return std::make_shared<OpenFile>(descriptor, static_cast<std::uint64_t>(status.st_size));
}

// Expects an empty body, because bytes already in it count towards the size. True means exactly
// Size() bytes were gathered; on false the body may hold a part of them. A source of size 0
// succeeds without a call of Next.
bool DrainSource(AnswerSource& source, std::string& body)
{
    const auto size = source.Size();
    std::string part;
    while (body.size() < size) {
        part.clear();
        if (!source.Next(part) || part.empty() || body.size() + part.size() > size) {
            return false;
        }
        body += part;
    }
    return true;
}

std::shared_ptr<Response> Response::Empty(int status)
{
    auto response = Text(status, std::string());
    response->contentType.reset();
    return response;
}

// Sets the task alone; status and body keep the defaults of Response, as they do in OffLoop.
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

// The message is escaped, so it may hold any text: 404 with "No a/b" gives
// {"status":"ERROR","code":404,"message":"No a\/b"}. An error answer also asks for the connection
// to be closed.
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
