#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvan {
class IFileLocator;
}

namespace korvan::web {

class AnswerSource;

// A file answer of the browser interface: the bytes and, when known, the
// "Content-Type" to send with them.
struct StaticFile {
    std::string body;
    std::optional<std::string_view> contentType;
};

// Content type of a file name by the text after its last "." (case-sensitive;
// the whole name when it has no "."); none for an extension not in the table.
std::optional<std::string_view> StaticContentType(std::string_view name);

// Whether a percent-decoded path tail may name a resource file at all: not
// empty, relative, no NUL byte, no "." or ".." segment.
bool IsSafeResourceName(std::string_view name);

// Full path of the regular resource file that a decoded tail names, resolved
// without links and lying inside a resource directory; empty when there is none.
std::string ResolveStaticFile(IFileLocator& locator, std::string_view decodedTail);

// The answer to GET of a decoded path tail: the resource file with its content
// type; for any other name (missing, refused, unreadable) "index.html" without a
// content type; without "index.html" the built-in page.
StaticFile ServeStaticFile(IFileLocator& locator, std::string_view decodedTail);

// The page answered when the interface has no "index.html".
extern const std::string_view kBuiltInNotFoundPage;

// Largest file the interface serves; larger ones are treated as unreadable.
inline constexpr std::size_t kMaxStaticFileBytes = 32U << 20;

// Reads a regular file of at most maxBytes; nothing for anything else.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes);

// The Swagger UI's files under "/swagger/ui" (index.html) and
// "/swagger/{filename}", read from their resource directory once, as the
// server is made, and served from memory: the files belong to the installed
// program and do not change while it runs. They are kept deflated: the UI's
// scripts and their source maps are some 7 MB that a browser asks for only
// when someone opens the documentation, and deflated they hold about a
// quarter of that for the whole run; a file is inflated for each answer.
class SwaggerResources {
public:
    SwaggerResources() = default;
    // Reads every UI file of directory; one that is missing, not a regular
    // file or unreadable is logged and answers not found for the whole run.
    explicit SwaggerResources(const std::string& directory);

    // Whether filename is one of the UI's files, the only names served.
    static bool IsUiFile(std::string_view filename);

    // The UI file of that name as it was read; nothing for any other name and
    // for a file that could not be read. Throws std::runtime_error if the kept
    // copy cannot be inflated (the answer is then a server error, not "not
    // found").
    std::optional<StaticFile> Read(std::string_view filename) const;

    // The UI file of that name as an answer's body made as it is sent: the
    // kept copy, shared rather than copied, inflated a part at a time. owner
    // keeps this object alive while the body is sent. Nothing as for Read.
    struct Streamed {
        std::shared_ptr<AnswerSource> body;
        std::optional<std::string_view> contentType;
    };
    std::optional<Streamed> Stream(std::string_view filename, std::shared_ptr<const void> owner) const;

private:
    struct Kept {
        std::string deflated;  // zlib's format
        std::size_t size = 0;  // of the file as read
        std::optional<std::string_view> contentType;
    };
    std::map<std::string, Kept, std::less<>> files_;
};

}  // namespace korvan::web
