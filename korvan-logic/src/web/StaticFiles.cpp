/*
 * Serves resource files from disk and the Swagger UI from memory. For a resource, ServeStaticFile
 * checks the name, asks the locator for a path, resolves it and reads the file up to a size limit;
 * if a step fails it falls back to index.html and then to a built-in page. SwaggerResources
 * instead reads a fixed list of files once in its constructor and keeps them deflated. Read
 * inflates a kept file whole, while Stream hands out a source that inflates it part by part.
 */
#include "korvan-logic/web/StaticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include <zlib.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/web/Endpoint.h"

namespace korvan::web {

namespace fs = std::filesystem;

namespace {

// Keys are written without the dot and compared case-sensitively, so "PNG" finds nothing.
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {"js", "text/javascript"},
    {"css", "text/css"},
    {"html", "text/html"},
    {"zip", "application/octet-stream"},
    {"log", "text/plain"},
    {"otf", "font/otf"},
    {"ico", "image/x-icon"},
    {"jpg", "image/jpg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"json", "application/json"},
    {"map", "application/json"},
};

// The files of the Swagger UI that its pages load.
constexpr std::string_view kSwaggerFiles[] = {
    "favicon-16x16.png",
    "favicon-32x32.png",
    "index.html",
    "oauth2-redirect.html",
    "swagger-ui-bundle.js",
    "swagger-ui-bundle.js.map",
    "swagger-ui-standalone-preset.js",
    "swagger-ui-standalone-preset.js.map",
    "swagger-ui.css",
    "swagger-ui.css.map",
    "swagger-ui.js",
    "swagger-ui.js.map",
};

// The last dot decides: "main.js.map" gives "map". A name without a dot comes back whole.
std::string_view Extension(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

// The last answer of ServeStaticFile when index.html cannot be read either. It is part of the
// program, so it needs no file on disk.
const std::string_view kBuiltInNotFoundPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=640, initial-scale=1.0">
<title>Error 404</title>
</head>
<body>
<h1>Error 404</h1>
<p>Page not found!</p>
<p><small><a href="/swagger/ui">Try Swagger</a></small></p>
</body>
</html>
)";

// The returned view points into the constant table and stays valid for the whole run.
std::optional<std::string_view> StaticContentType(std::string_view name)
{
    const std::string_view extension = Extension(name);
    for (const auto& [known, type] : kContentTypes) {
        if (known == extension) {
            return type;
        }
    }
    return std::nullopt;
}

// Accepts relative names with no "." or ".." segment. Whole segments are compared, so "app/../x"
// fails while "..x" passes. A NUL is refused because a C path would end there: "app.js\0.png"
// would open "app.js".
bool IsSafeResourceName(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    // The "<=" lets the piece after a final "/" be examined too; start then becomes size + 1 and
    // ends the loop.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view segment = name.substr(start, end - start);
        if (segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Returns the whole file or nothing. An empty file gives an empty string, which differs from
// nullopt.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes)
{
    // O_NOFOLLOW makes the open fail if the last path component is a link. O_NONBLOCK keeps the
    // open from waiting for a writer when the path is a FIFO, which the type check below then
    // rejects.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    std::optional<std::string> content;
    // The check is made on the open descriptor, so it concerns the very file that is read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::size_t>(status.st_size) <= maxBytes) {
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(status.st_size));
        std::array<char, 65536> buffer{};
        bool failed = false;
        // The file may grow after fstat, so the limit is applied again while reading. A file of
        // exactly maxBytes gets one more read, which returns 0 and ends the loop; a longer one
        // leaves the loop above the limit and is dropped below.
        while (bytes.size() <= maxBytes) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) {
                break;
            }
            bytes.append(buffer.data(), static_cast<std::size_t>(n));
        }
        if (!failed && bytes.size() <= maxBytes) {
            content = std::move(bytes);
        }
    }
    ::close(fd);
    return content;
}

// Returns an empty string for a refused name, an unknown file, or anything that is not a regular
// file, such as a directory.
std::string ResolveStaticFile(IFileLocator& locator, std::string_view decodedTail)
{
    if (!IsSafeResourceName(decodedTail)) {
        return {};
    }
    const std::string found = locator.GetResourceFilePath(std::string(decodedTail));
    if (found.empty()) {
        return {};
    }
    // The locator keeps the name inside its directory; the canonical path is
    // what is opened, so no link is followed between this check and the read.
    std::error_code error;
    // With the error argument a path that has vanished is reported through error instead of an
    // exception.
    const fs::path canonical = fs::canonical(found, error);
    if (error || !fs::is_regular_file(canonical, error)) {
        return {};
    }
    return canonical.string();
}

// Gives an answer for every name: the file itself, else index.html, else the built-in page. The
// two fallbacks carry no content type, which lets the caller tell them from a file that was asked
// for and has a known extension.
StaticFile ServeStaticFile(IFileLocator& locator, std::string_view decodedTail)
{
    const std::string path = ResolveStaticFile(locator, decodedTail);
    if (!path.empty()) {
        if (auto body = ReadRegularFile(path, kMaxStaticFileBytes)) {
            // The type comes from the requested name, not from the resolved path.
            StaticFile file{std::move(*body), StaticContentType(decodedTail)};
            if (!file.contentType) {
                LOG(DEBUG) << "StaticResources: Extension '" << Extension(decodedTail)
                           << "' does not have an associated mimetype..";
            }
            return file;
        }
        // Reached when the name resolved but the file could not be opened or read, or is larger
        // than the limit; the request then goes on to index.html.
        LOG(WARNING) << "Unable to read resource file " << path;
    }
    const std::string index = ResolveStaticFile(locator, "index.html");
    if (!index.empty()) {
        if (auto body = ReadRegularFile(index, kMaxStaticFileBytes)) {
            return StaticFile{std::move(*body), std::nullopt};
        }
    }
    return StaticFile{std::string(kBuiltInNotFoundPage), std::nullopt};
}

// A file that cannot be read or deflated is logged and left out, and the others are still kept.
// Read and Stream later return nullopt for it.
SwaggerResources::SwaggerResources(const std::string& directory)
{
    // Only the fixed names are joined to the directory, so nothing else is
    // ever read; the read itself refuses a link or anything but a file.
    for (const std::string_view name : kSwaggerFiles) {
        const std::string path = (fs::path(directory) / name).string();
        const auto body = ReadRegularFile(path, kMaxStaticFileBytes);
        if (!body) {
            LOG(WARNING) << "Swagger UI file missing or unreadable: " << path;
            continue;
        }
        // zlib's default level: a fifth less kept for the whole run than the
        // fastest level, paid once at the start, off the main loop.
        uLongf length = compressBound(body->size());
        // compressBound gives room for the worst case, so compress2 cannot run out of space.
        // length goes in as the capacity and comes back as the number of bytes written.
        std::string deflated(length, '\0');
        if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &length,
                      reinterpret_cast<const Bytef*>(body->data()), body->size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
            LOG(WARNING) << "Swagger UI file could not be kept: " << path;
            continue;
        }
        // A copy of the deflated length alone: the buffer's bound is kept no longer.
        files_.emplace(std::string(name), Kept{deflated.substr(0, length), body->size(), StaticContentType(name)});
    }
}

// Tests the fixed list, not what was loaded: a listed file that was missing at the start gives
// true here but nullopt from Read.
bool SwaggerResources::IsUiFile(std::string_view filename)
{
    for (const std::string_view name : kSwaggerFiles) {
        if (name == filename) {
            return true;
        }
    }
    return false;
}

namespace {

// A kept file inflated a part at a time as its answer is sent.
class InflatedFile : public AnswerSource {
public:
    // deflated is only a view, so owner must keep the bytes behind it alive. With a null owner the
    // caller has to see to that for as long as this source exists.
    InflatedFile(std::shared_ptr<const void> owner, std::string_view deflated, std::size_t size) :
        owner_(std::move(owner)), deflated_(deflated), size_(size)
    {
    }
    ~InflatedFile() override
    {
        // The stream holds zlib memory only after a successful inflateInit, so a source that was
        // never read has nothing to release.
        if (started_) {
            inflateEnd(&stream_);
        }
    }
    // A copy would share zlib's internal state, and both destructors would release it.
    InflatedFile(const InflatedFile&) = delete;
    InflatedFile& operator=(const InflatedFile&) = delete;

    std::uint64_t Size() const override { return size_; }

    // Fills part with the next bytes and returns whether there were any. A file of 70000 bytes
    // gives 65536, then 4464, then false. False also reports a failure, so only the sum of the
    // parts against Size() tells the two apart.
    bool Next(std::string& part) override
    {
        if (!started_) {
            // zlib declares its input pointer non-const but does not write through it. The whole
            // input is set once, and the stream keeps its position between calls.
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated_.data()));
            stream_.avail_in = static_cast<uInt>(deflated_.size());
            if (inflateInit(&stream_) != Z_OK) {
                return false;
            }
            started_ = true;
        }
        part.resize(std::min<std::size_t>(kPartBytes, size_ - at_));
        stream_.next_out = reinterpret_cast<Bytef*>(part.data());
        stream_.avail_out = static_cast<uInt>(part.size());
        // One inflate call may stop before the part is full, so it is repeated. Input that ends
        // too early gives a result other than Z_OK, which ends the loop instead of repeating it
        // forever.
        while (stream_.avail_out > 0) {
            const int result = inflate(&stream_, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                break;
            }
            if (result != Z_OK) {
                return false;
            }
        }
        const std::size_t made = part.size() - stream_.avail_out;
        part.resize(made);
        at_ += made;
        return made > 0;
    }

    // zlib's state and its window.
    std::size_t Holds() const override { return started_ ? sizeof(z_stream) + 40 * 1024 : 0; }

private:
    static constexpr std::size_t kPartBytes = 64 * 1024;
    // Held only for its lifetime and never read.
    std::shared_ptr<const void> owner_;
    std::string_view deflated_;
    std::size_t size_;
    // Inflated bytes handed out so far. It cannot pass size_, because each part is limited to what
    // remains.
    std::size_t at_ = 0;
    z_stream stream_{};
    bool started_ = false;
};

}  // namespace

std::optional<SwaggerResources::Streamed> SwaggerResources::Stream(std::string_view filename,
                                                                   std::shared_ptr<const void> owner) const
{
    const auto found = files_.find(filename);
    if (found == files_.end()) {
        return std::nullopt;
    }
    const Kept& kept = found->second;
    // Each call creates its own source with its own zlib state, so several answers can send the
    // same file at once.
    return Streamed{std::make_shared<InflatedFile>(std::move(owner), kept.deflated, kept.size), kept.contentType};
}

// Each call inflates a new copy; nullopt means only that the name is not kept.
std::optional<StaticFile> SwaggerResources::Read(std::string_view filename) const
{
    const auto found = files_.find(filename);
    if (found == files_.end()) {
        return std::nullopt;
    }
    const Kept& kept = found->second;
    std::string body(kept.size, '\0');
    uLongf length = body.size();
    // The original size was stored with the file, so the buffer fits exactly. Any other length
    // means the kept bytes are damaged, which is reported as an exception rather than as a missing
    // file.
    if (uncompress(reinterpret_cast<Bytef*>(body.data()), &length,
                   reinterpret_cast<const Bytef*>(kept.deflated.data()), kept.deflated.size()) != Z_OK ||
        length != body.size()) {
        throw std::runtime_error("Swagger UI file " + std::string(filename) + " could not be inflated");
    }
    return StaticFile{std::move(body), kept.contentType};
}

}  // namespace korvan::web
