/*
 * Opens a ZIP archive, checks its structure before handing out a reader, and unpacks single
 * members into memory. Open runs ReadCentralDirectory, which finds the end record, fills members_
 * and totalSize_ under the given limits and finishes with CheckLocalHeaders, which compares the
 * directory with the local headers and sets each member's data offset. ReadMember builds on those
 * checks and adds its own for size and checksum. Failures are told by an empty or false result
 * plus a text in *error, so the caller has to pass a valid pointer.
 */
#include "korvan-logic/settings/ZipArchiveReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <set>

#include <gio/gio.h>

#include "kesto-utils/FileUtils.h"

namespace korvan::settings {
namespace {

constexpr std::uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr unsigned kHostUnix = 3;
constexpr std::uint32_t kModeTypeMask = 0170000;
constexpr std::uint32_t kModeLink = 0120000;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::size_t kEndOfCentralDirectorySize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// The comment length is a 16-bit field, which bounds how far before the end of the file the end
// record can start.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::size_t kChunkSize = 64 * 1024;

std::uint16_t Get16(const std::uint8_t* p)
{
    // Put together byte by byte, so neither the host's byte order nor the alignment of p matters:
    // the bytes 34 12 (hex) give 0x1234. The caller makes sure that the bytes exist.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const std::uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t Get64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

// Table k gives the CRC of a byte followed by k zero bytes, so eight bytes are
// taken in one step: members of tens of megabytes are checked on every read.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

const CrcTables& GetCrcTables()
{
    // Built on the first call and kept; the language makes the initialisation of a local static
    // safe when several threads arrive at once.
    static const CrcTables tables = [] {
        CrcTables t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                // One round per bit: the lowest bit is shifted out and, if it was set, the
                // reflected CRC-32 polynomial is mixed in.
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[0][n] = c;
        }
        for (std::uint32_t n = 0; n < 256; ++n) {
            for (std::size_t k = 1; k < t.size(); ++k) {
                // Passes the entry of the table before through one more zero byte. This looks up
                // t[0] at any index, so t[0] has to be complete before this loop starts.
                t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
            }
        }
        return t;
    }();
    return tables;
}

}  // namespace

std::uint32_t ZipCrc32(const std::uint8_t* data, std::size_t size)
{
    return ZipCrc32(0, data, size);
}

std::uint32_t ZipCrc32(std::uint32_t previous, const std::uint8_t* data, std::size_t size)
{
    const auto& t = GetCrcTables();
    // Undoes the final inversion of the call before, so a checksum can be continued: the CRC of a
    // passed as previous for b gives the CRC of a followed by b. A new checksum starts with 0.
    std::uint32_t crc = previous ^ 0xFFFFFFFFu;
    const std::uint8_t* p = data;
    std::size_t left = size;
    for (; left >= 8; p += 8, left -= 8) {
        // The running value mixes with the first four bytes only. The first byte has seven more
        // after it in this step and so uses t[7]; the eighth has none and uses t[0].
        const std::uint32_t low = crc ^ Get32(p);
        const std::uint32_t high = Get32(p + 4);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    // The last zero to seven bytes go one at a time: 20 bytes make two steps of eight and four
    // single ones.
    for (; left > 0; ++p, --left) {
        crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

namespace {

std::uint32_t Crc32(const kesto::Binary& data)
{
    return ZipCrc32(data.data(), data.size());
}

// Takes the 64-bit values out of a zip64 extra field for the entries that are
// marked as too large for their 32-bit field.
bool ApplyZip64Extra(const std::uint8_t* extra, std::size_t length, ZipMember& member, bool sizeInExtra,
                     bool compressedInExtra, bool offsetInExtra)
{
    std::size_t position = 0;
    while (position + 4 <= length) {
        const std::uint16_t tag = Get16(extra + position);
        const std::uint16_t size = Get16(extra + position + 2);
        const std::size_t data = position + 4;
        // The length comes from the archive, so a field that claims to reach past the extra data
        // is refused before it is read.
        if (data + size > length) {
            return false;
        }
        if (tag == kZip64ExtraTag) {
            std::size_t field = data;
            // Takes the next eight bytes of the field, or fails when the field is used up. Only
            // marked values are present, in the fixed order size, compressed size, offset, so the
            // order of the calls below matters: with size and offset marked, the offset stands at
            // data + 8.
            auto take = [&](std::uint64_t& value) {
                if (field + 8 > data + size) {
                    return false;
                }
                value = Get64(extra + field);
                field += 8;
                return true;
            };
            return (!sizeInExtra || take(member.size)) && (!compressedInExtra || take(member.compressedSize)) &&
                   (!offsetInExtra || take(member.localHeaderOffset));
        }
        position = data + size;
    }
    // Without a zip64 field the entry is sound only if no value was marked as standing there.
    return !(sizeInExtra || compressedInExtra || offsetInExtra);
}

// A name that unpacks below the target directory wherever it is unpacked: no
// absolute path, no step up, no backslash (a separator elsewhere), no control
// characters. A trailing "/" marks a folder.
bool IsSafeMemberName(const std::string& name)
{
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        // char may be signed; without the cast the bytes of a UTF-8 name from 0x80 up would be
        // negative and pass for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') {
            return false;
        }
    }
    return kesto::IsConfinedRelativePath(name);
}

}  // namespace

// Owns the descriptor and closes it when destroyed. Copying is ruled out because two owners would
// close the same descriptor twice.
class ZipArchiveReader::File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() { close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::uint64_t Size() const
    {
        struct stat status {};
        // A failed fstat counts as size 0, which ReadCentralDirectory then refuses as too short
        // for an archive.
        return fstat(fd_, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    }

    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) const
    {
        // All or nothing: pread may deliver less than asked, so the loop goes on until the buffer
        // is full. The end of the file (count 0) is a failure, and a size of 0 succeeds without
        // reading. The offset is passed with each call, so reads do not depend on a file position.
        while (size > 0) {
            const ssize_t count = pread(fd_, buffer, size, static_cast<off_t>(offset));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return false;
            }
            buffer += count;
            size -= static_cast<std::size_t>(count);
            offset += static_cast<std::uint64_t>(count);
        }
        return true;
    }

private:
    int fd_;
};

std::optional<ZipArchiveReader> ZipArchiveReader::Open(const std::string& path, const Limits& limits,
                                                       std::string* error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // From here on File owns the descriptor, so the early return below closes it too.
    ZipArchiveReader reader(std::make_shared<File>(fd));
    if (!reader.ReadCentralDirectory(limits, error)) {
        return std::nullopt;
    }
    return reader;
}

bool ZipArchiveReader::ReadCentralDirectory(const Limits& limits, std::string* error)
{
    const std::uint64_t fileSize = file_->Size();
    if (fileSize < kEndOfCentralDirectorySize) {
        *error = "not a ZIP archive";
        return false;
    }
    // The end record lies within the last 22 + 65535 = 65557 bytes; a shorter file is read whole.
    const std::size_t tailSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndOfCentralDirectorySize + kMaxCommentSize));
    kesto::Binary tail(tailSize);
    if (!file_->ReadAt(fileSize - tailSize, tail.data(), tailSize)) {
        *error = "cannot read the archive";
        return false;
    }
    std::optional<std::size_t> end;
    // Searches backwards from the last place where a whole record fits. The signature may also
    // occur by chance inside a comment, so the comment length must lead exactly to the end of the
    // file. In a 100-byte file without a comment the first try is i = 78, and 78 + 22 + 0 = 100
    // fits.
    for (std::size_t i = tailSize - kEndOfCentralDirectorySize + 1; i-- > 0;) {
        if (Get32(&tail[i]) == kEndOfCentralDirectorySignature &&
            i + kEndOfCentralDirectorySize + Get16(&tail[i + 20]) == tailSize) {
            end = i;
            break;
        }
    }
    if (!end) {
        *error = "not a ZIP archive";
        return false;
    }
    const std::uint8_t* record = &tail[*end];
    const std::uint16_t disk = Get16(record + 4);
    const std::uint16_t directoryDisk = Get16(record + 6);
    const std::uint16_t entriesOnDisk = Get16(record + 8);
    const std::uint16_t entries = Get16(record + 10);
    const std::uint32_t directorySize = Get32(record + 12);
    const std::uint32_t directoryOffset = Get32(record + 16);
    if (disk != 0 || directoryDisk != 0 || entriesOnDisk != entries) {
        *error = "split archives are not supported";
        return false;
    }
    // All bits set means that the real value stands in a zip64 end record, which is not read here.
    // Single entries may still use zip64 extra fields.
    if (entries == 0xFFFF || directorySize == 0xFFFFFFFFu || directoryOffset == 0xFFFFFFFFu) {
        *error = "archive is too large";
        return false;
    }
    if (entries > limits.maxMembers) {
        *error = "archive has too many members: " + std::to_string(entries);
        return false;
    }
    // Checked before the buffer for the directory is allocated from this number.
    if (directorySize > limits.maxDirectorySize) {
        *error = "central directory too large: " + std::to_string(directorySize) + " bytes";
        return false;
    }
    // Turns the index within the tail into a file offset: with 100000 bytes, a tail of 65557 and
    // *end at 65535 it is 34443 + 65535 = 99978.
    const std::uint64_t endOffset = fileSize - tailSize + *end;
    // Nothing may hide between the directory and its end record.
    if (static_cast<std::uint64_t>(directoryOffset) + directorySize != endOffset) {
        *error = "damaged central directory";
        return false;
    }
    // Kept as the upper bound for member data in the checks that follow.
    centralDirectoryOffset_ = directoryOffset;

    kesto::Binary directory(directorySize);
    if (!file_->ReadAt(directoryOffset, directory.data(), directory.size())) {
        *error = "cannot read the central directory";
        return false;
    }
    std::set<std::string> names;
    std::size_t position = 0;
    for (std::uint16_t index = 0; index < entries; ++index) {
        // The length is tested first, so that the signature is not read past the end of the
        // buffer.
        if (position + kCentralHeaderSize > directory.size() || Get32(&directory[position]) != kCentralHeaderSignature) {
            *error = "damaged central directory";
            return false;
        }
        const std::uint8_t* header = &directory[position];
        ZipMember member;
        member.flags = Get16(header + 8);
        member.method = Get16(header + 10);
        member.crc = Get32(header + 16);
        member.compressedSize = Get32(header + 20);
        member.size = Get32(header + 24);
        const std::size_t nameLength = Get16(header + 28);
        const std::size_t extraLength = Get16(header + 30);
        const std::size_t commentLength = Get16(header + 32);
        member.localHeaderOffset = Get32(header + 42);
        // A link member would unpack as a link wherever an unpacker honours the
        // Unix mode: its target, not the archive, would say where data goes.
        const bool madeOnUnix = (Get16(header + 4) >> 8) == kHostUnix;
        const bool isLink = madeOnUnix && ((Get32(header + 38) >> 16) & kModeTypeMask) == kModeLink;
        const std::size_t variable = position + kCentralHeaderSize;
        // Name, extra field and comment are checked together before any of them is read. Each
        // length has 16 bits, so the sum cannot overflow.
        if (variable + nameLength + extraLength + commentLength > directory.size()) {
            *error = "damaged central directory";
            return false;
        }
        member.name.assign(reinterpret_cast<const char*>(&directory[variable]), nameLength);
        // The marks are worked out from the 32-bit values before the call replaces them with the
        // 64-bit ones.
        if (!ApplyZip64Extra(&directory[variable + nameLength], extraLength, member, member.size == 0xFFFFFFFFu,
                             member.compressedSize == 0xFFFFFFFFu, member.localHeaderOffset == 0xFFFFFFFFu)) {
            *error = "damaged entry of " + member.name;
            return false;
        }
        position = variable + nameLength + extraLength + commentLength;

        if ((member.flags & kFlagEncrypted) != 0) {
            *error = "encrypted member " + member.name;
            return false;
        }
        if (member.method != kMethodStored && member.method != kMethodDeflated) {
            *error = "unsupported compression of " + member.name;
            return false;
        }
        // ReadMember relies on this: for a stored member it reads the unpacked size straight from
        // the file.
        if (member.method == kMethodStored && member.compressedSize != member.size) {
            *error = "damaged entry of " + member.name;
            return false;
        }
        // Written as a subtraction because zip64 values can be so large that offset plus size
        // would wrap. The first test makes sure that the difference is not negative.
        if (member.localHeaderOffset >= centralDirectoryOffset_ ||
            member.compressedSize > centralDirectoryOffset_ - member.localHeaderOffset) {
            *error = "damaged entry of " + member.name;
            return false;
        }
        if (isLink) {
            *error = "link member " + member.name;
            return false;
        }
        // insert reports a name that is already in the set, so a second member of the same name
        // ends the opening.
        if (!IsSafeMemberName(member.name) || !names.insert(member.name).second) {
            *error = "duplicate or invalid member name " + member.name;
            return false;
        }
        // Checked before anything is unpacked.
        if (member.size > limits.maxTotalSize || totalSize_ + member.size > limits.maxTotalSize) {
            *error = "archive content exceeds " + std::to_string(limits.maxTotalSize) + " bytes";
            return false;
        }
        // The total stays within the limit: with a limit of 100, a member of 60 passes and a
        // following one of 50 is refused at 110.
        totalSize_ += member.size;
        members_.push_back(std::move(member));
    }
    // Entry count and directory size have to agree; bytes left over after the last entry are
    // refused.
    if (position != directory.size()) {
        *error = "damaged central directory";
        return false;
    }
    // Has to come last, as it needs the complete member list and the directory offset.
    return CheckLocalHeaders(error);
}

bool ZipArchiveReader::CheckLocalHeaders(std::string* error)
{
    // A tool that reads the archive as a stream goes by the local headers, not
    // by the directory. So each local header must tell the same story as the
    // directory (name, method, flags, checksum and sizes), a member announced
    // with a data descriptor must be followed by one that agrees, and the
    // members must fill the file from its first byte to the directory with
    // nothing before, between or after them: no bytes a stream reader takes
    // for a member that the directory does not list. Members that share bytes
    // (how small archives pretend to hold many large members) fail the same test.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (ZipMember& member : members_) {
        std::uint8_t header[kLocalHeaderSize];
        if (member.localHeaderOffset + kLocalHeaderSize > centralDirectoryOffset_ ||
            !file_->ReadAt(member.localHeaderOffset, header, sizeof(header)) ||
            Get32(header) != kLocalHeaderSignature) {
            *error = "damaged local header of " + member.name;
            return false;
        }
        const std::size_t nameLength = Get16(header + 26);
        // The extra field may differ in length between local header and directory, so the start of
        // the data can only be worked out from the local lengths.
        const std::uint64_t dataOffset = member.localHeaderOffset + kLocalHeaderSize + nameLength + Get16(header + 28);
        if (dataOffset > centralDirectoryOffset_ || member.compressedSize > centralDirectoryOffset_ - dataOffset) {
            *error = "damaged local header of " + member.name;
            return false;
        }
        std::string localName(nameLength, '\0');
        // The lengths are compared before the name is read, so the read is skipped when they
        // already differ.
        if (nameLength != member.name.size() ||
            !file_->ReadAt(member.localHeaderOffset + kLocalHeaderSize, reinterpret_cast<std::uint8_t*>(localName.data()),
                           nameLength) ||
            localName != member.name) {
            *error = "local and central names differ for " + member.name;
            return false;
        }
        const std::uint16_t flags = Get16(header + 6);
        if (Get16(header + 8) != member.method || flags != member.flags) {
            *error = "local and central entries differ for " + member.name;
            return false;
        }
        const std::uint32_t localCrc = Get32(header + 14);
        // Sizes too large for their field (or unknown when "zip" wrote a
        // stream) stand in the header's zip64 extra field.
        ZipMember local;
        local.compressedSize = Get32(header + 18);
        local.size = Get32(header + 22);
        const std::size_t extraLength = Get16(header + 28);
        // Only the marked values are replaced. A local header holds no offset of its own, hence
        // the false for the offset.
        if (local.size == 0xFFFFFFFFu || local.compressedSize == 0xFFFFFFFFu) {
            kesto::Binary extra(extraLength);
            if (!file_->ReadAt(member.localHeaderOffset + kLocalHeaderSize + nameLength, extra.data(), extraLength) ||
                !ApplyZip64Extra(extra.data(), extraLength, local, local.size == 0xFFFFFFFFu,
                                 local.compressedSize == 0xFFFFFFFFu, false)) {
                *error = "damaged local header of " + member.name;
                return false;
            }
        }
        const std::uint64_t localCompressed = local.compressedSize;
        const std::uint64_t localSize = local.size;
        // Grows to the end of everything that belongs to the member, including a descriptor,
        // because the span check below needs the full extent.
        std::uint64_t end = dataOffset + member.compressedSize;
        if ((flags & kFlagDataDescriptor) == 0) {
            if (localCrc != member.crc || localCompressed != member.compressedSize || localSize != member.size) {
                *error = "local and central sizes or checksums differ for " + member.name;
                return false;
            }
        } else {
            // The header may leave the values to the descriptor (zeros) or repeat them.
            const bool zeros = localCrc == 0 && localCompressed == 0 && localSize == 0;
            const bool same =
                localCrc == member.crc && localCompressed == member.compressedSize && localSize == member.size;
            // Signature (optional), CRC-32, compressed and uncompressed size.
            std::uint8_t descriptor[16];
            // Cannot go below zero, since the data was shown above to end at or before the
            // directory.
            const std::uint64_t room = centralDirectoryOffset_ - end;
            const bool read = room >= 12 && file_->ReadAt(end, descriptor, static_cast<std::size_t>(std::min<std::uint64_t>(room, 16)));
            // With the signature the descriptor takes 4 + 12 = 16 bytes. When only 12 to 15 bytes
            // are left before the directory, just the form without it is possible.
            const bool signature = read && room >= 16 && Get32(descriptor) == kDataDescriptorSignature;
            const std::uint8_t* values = signature ? descriptor + 4 : descriptor;
            // The descriptor sizes are read as 32-bit fields, so a member with a descriptor whose
            // size needs more bits does not match and is refused.
            if ((!zeros && !same) || !read || Get32(values) != member.crc ||
                Get32(values + 4) != member.compressedSize || Get32(values + 8) != member.size) {
                *error = "missing or wrong data descriptor of " + member.name;
                return false;
            }
            end += signature ? 16 : 12;
        }
        member.dataOffset = dataOffset;
        spans.emplace_back(member.localHeaderOffset, end);
    }
    // The directory may list members in another order than they lie in the file, so the spans are
    // sorted by their start.
    std::sort(spans.begin(), spans.end());
    std::uint64_t expected = 0;
    // Each span must begin where the one before ended. With (0, 50) and (50, 120) all is well; a
    // second start at 40 is an overlap and one at 60 leaves ten bytes unlisted from offset 50.
    for (const auto& [begin, end] : spans) {
        if (begin < expected) {
            *error = "archive members overlap";
            return false;
        }
        if (begin > expected) {
            *error = "bytes at offset " + std::to_string(expected) + " belong to no listed member";
            return false;
        }
        expected = end;
    }
    // Covers the stretch between the last member and the directory. An archive without members
    // passes only if its directory starts at offset 0.
    if (expected != centralDirectoryOffset_) {
        *error = "bytes at offset " + std::to_string(expected) + " belong to no listed member";
        return false;
    }
    return true;
}

std::optional<kesto::Binary> ZipArchiveReader::ReadMember(std::size_t index, std::string* error) const
{
    if (index >= members_.size()) {
        *error = "no such member";
        return std::nullopt;
    }
    const ZipMember& member = members_[index];
    const std::uint64_t dataOffset = member.dataOffset;

    // Deflated data grows as it is unpacked; a stored member's size is already
    // proven by the bytes the file holds.
    kesto::Binary data;
    // The declared size is within the limits the archive was opened with.
    data.reserve(static_cast<std::size_t>(member.size));
    if (member.method == kMethodStored) {
        data.resize(static_cast<std::size_t>(member.size));
        if (!file_->ReadAt(dataOffset, data.data(), data.size())) {
            *error = "cannot read " + member.name;
            return std::nullopt;
        }
    } else {
        // ZIP members hold bare deflate data without a zlib or gzip header, hence the raw format.
        // The pointer releases the converter on every return path.
        std::unique_ptr<GZlibDecompressor, decltype(&g_object_unref)> decompressor(
            g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_RAW), &g_object_unref);
        kesto::Binary input;
        // Input before this index has been taken by the converter; what follows it is still
        // waiting.
        std::size_t consumed = 0;
        std::uint64_t remaining = member.compressedSize;
        std::uint64_t offset = dataOffset;
        std::array<std::uint8_t, kChunkSize> output{};
        // Appends the next piece of compressed data to the input.
        auto readChunk = [&]() {
            // The last piece is shorter: 100000 compressed bytes are read as 65536 and then 34464.
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkSize));
            const std::size_t old = input.size();
            input.resize(old + chunk);
            if (!file_->ReadAt(offset, input.data() + old, chunk)) {
                return false;
            }
            offset += chunk;
            remaining -= chunk;
            return true;
        };
        bool finished = false;
        while (!finished) {
            // Used-up input is dropped before the next read, so the buffer does not grow to the
            // size of the whole compressed member.
            if (consumed == input.size() && remaining > 0) {
                input.clear();
                consumed = 0;
            }
            const bool needInput = consumed == input.size();
            if (needInput && remaining > 0 && !readChunk()) {
                *error = "cannot read " + member.name;
                return std::nullopt;
            }
            gsize bytesRead = 0;
            gsize bytesWritten = 0;
            GError* gerror = nullptr;
            // The end flag is set once the last chunk has been loaded. It tells the converter that
            // nothing more will come, so a stream cut short ends in an error and not in a wait for
            // input. With no input left the call can still deliver pending output.
            const GConverterResult result = g_converter_convert(
                G_CONVERTER(decompressor.get()), input.data() + consumed, input.size() - consumed, output.data(),
                output.size(), remaining == 0 ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &bytesRead,
                &bytesWritten, &gerror);
            if (result == G_CONVERTER_ERROR) {
                // Looked up before the error is freed. Partial input means that the converter
                // needs more bytes than it was given, which is damage only when the file has no
                // more of the member to offer.
                const bool partial = g_error_matches(gerror, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT);
                g_error_free(gerror);
                if (partial && remaining > 0) {
                    // Keep what is left and append the next chunk to it.
                    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(consumed));
                    consumed = 0;
                    if (!readChunk()) {
                        *error = "cannot read " + member.name;
                        return std::nullopt;
                    }
                    continue;
                }
                *error = "damaged data of " + member.name;
                return std::nullopt;
            }
            consumed += bytesRead;
            // Compared before appending, so data never exceeds the declared size and the
            // subtraction cannot wrap. With 100000 declared and 65536 held, the next piece may
            // bring at most 34464 bytes.
            if (bytesWritten > member.size - data.size()) {
                *error = member.name + " holds more than its declared " + std::to_string(member.size) + " bytes";
                return std::nullopt;
            }
            data.insert(data.end(), output.begin(), output.begin() + static_cast<std::ptrdiff_t>(bytesWritten));
            finished = result == G_CONVERTER_FINISHED;
            // No progress with all input loaded would repeat forever, so it ends the loop as
            // damage.
            if (!finished && bytesRead == 0 && bytesWritten == 0 && remaining == 0) {
                *error = "damaged data of " + member.name;
                return std::nullopt;
            }
        }
        // Bytes after the end of the compressed stream are no part of the
        // member, yet a stream reader would look there for the next one.
        if (remaining != 0 || consumed != input.size()) {
            *error = "bytes after the compressed data of " + member.name;
            return std::nullopt;
        }
    }
    // Catches a deflate stream that ends properly but too early; a stored member was already
    // resized to the declared size.
    if (data.size() != member.size) {
        *error = member.name + " holds fewer than its declared " + std::to_string(member.size) + " bytes";
        return std::nullopt;
    }
    // Taken over the unpacked bytes and compared with the directory's value, which
    // CheckLocalHeaders has matched with the local header or the descriptor.
    if (Crc32(data) != member.crc) {
        *error = "checksum mismatch in " + member.name;
        return std::nullopt;
    }
    return data;
}

}  // namespace korvan::settings
