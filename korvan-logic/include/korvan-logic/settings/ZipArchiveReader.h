#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/Types.h"

namespace korvan::settings {

// One member of a ZIP archive as its central directory describes it.
struct ZipMember {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;  // uncompressed
    std::uint64_t localHeaderOffset = 0;
    std::uint64_t dataOffset = 0;  // where its data starts, from its local header
};

// The CRC-32 a ZIP directory entry declares for size bytes at data.
std::uint32_t ZipCrc32(const std::uint8_t* data, std::size_t size);
// The CRC-32 of data following bytes whose CRC-32 is previous (0 for none).
std::uint32_t ZipCrc32(std::uint32_t previous, const std::uint8_t* data, std::size_t size);

// Reads the members of a ZIP archive without unpacking anything to disk, with
// hard limits: archives come from outside (uploads, memory sticks) and a few
// hundred kilobytes can declare, or secretly hold, gigabytes.
//
// Open reads only the central directory and refuses, before any data is
// unpacked, an archive whose members together declare more than the size limit,
// that has too many members or too large a directory, duplicate names, link
// members (a Unix mode of a symbolic link), names
// that could leave a target directory ("..", a leading "/", a backslash, control
// characters), local headers that disagree with the directory, members that
// share bytes, encrypted members or a compression other than stored and
// deflated. ReadMember unpacks one member into memory and
// refuses it as soon as it grows past its declared size, so a member whose
// declared size is a lie cannot exceed the limit either; the data must also end
// at the declared size and match the declared checksum.
//
// The file is opened once; every read goes to that same open file.
class ZipArchiveReader {
public:
    struct Limits {
        std::uint64_t maxTotalSize = 64ull * 1024 * 1024;
        std::size_t maxMembers = 4096;
        std::uint32_t maxDirectorySize = 4u * 1024 * 1024;
    };

    // The archive's reader, or no value and the reason in error.
    static std::optional<ZipArchiveReader> Open(const std::string& path, const Limits& limits, std::string* error);

    // Members in the order of the central directory (the order "unzip" uses).
    const std::vector<ZipMember>& Members() const { return members_; }
    // Sum of the declared uncompressed sizes.
    std::uint64_t TotalSize() const { return totalSize_; }

    // The unpacked data of member index; no value, and the reason in error, when
    // it is damaged or not what its entry declares.
    std::optional<kesto::Binary> ReadMember(std::size_t index, std::string* error) const;

private:
    class File;
    explicit ZipArchiveReader(std::shared_ptr<File> file) : file_(std::move(file)) {}

    bool ReadCentralDirectory(const Limits& limits, std::string* error);
    bool CheckLocalHeaders(std::string* error);

    std::shared_ptr<File> file_;
    std::vector<ZipMember> members_;
    std::uint64_t totalSize_ = 0;
    std::uint64_t centralDirectoryOffset_ = 0;
};

}  // namespace korvan::settings
