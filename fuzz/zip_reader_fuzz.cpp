// ZIP archives: any bytes are refused or give members whose data stays within
// the limits, read without touching anything outside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "korvan-logic/settings/ZipArchiveReader.h"

namespace {

std::string ArchivePath()
{
    // The directory is made once, on the first call, and each later input overwrites the same file
    // in it. mkdtemp replaces the X characters in place, so it needs the string's own writable
    // buffer.
    static const std::string path = [] {
        std::string pattern = "/tmp/zip-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return pattern + "/input.zip";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = ArchivePath();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Open reads it. Truncation drops the tail of a longer earlier input.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
    korvan::settings::ZipArchiveReader::Limits limits;
    limits.maxTotalSize = 1024 * 1024;
    limits.maxMembers = 64;
    std::string error;
    const auto reader = korvan::settings::ZipArchiveReader::Open(path, limits, &error);
    if (!reader) {
        return 0;
    }
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < reader->Members().size(); ++index) {
        if (const auto member = reader->ReadMember(index, &error)) {
            total += member->size();
        }
    }
    // The limit covers all members together: two of 600 KiB each sum to 1228800 bytes, above
    // 1048576, and would trap.
    if (total > limits.maxTotalSize) {
        __builtin_trap();
    }
    return 0;
}
