/*
 * Stores one watermark as JSON in a file of two fixed slots, written by turns, so that a save cut
 * short can spoil only the older mark. Read picks the slot with the highest sequence number whose
 * checksum and JSON both hold, and sets sequence_ and nextSlot_ for the Save that follows. Save
 * overwrites the other slot in place, or writes the file whole when there is none of the current
 * form to build on. On an existing file Read comes before the first Save, since Save relies on
 * those two fields.
 */
#include "korvan-logic/report/TrailWatermark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <json/json.h>

#include "kesto-utils/FileCalls.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/JsonText.h"
#include "korvan-logic/settings/ZipArchiveReader.h"

namespace korvan::report {
namespace {

constexpr char kMagic[4] = {'K', 'T', 'W', 'M'};
// Magic, sequence number (8 bytes), payload length (4), CRC-32 of sequence,
// length and payload (4), all little-endian.
constexpr std::size_t kHeaderSize = 20;
// A payload of this size fills its slot exactly. Save refuses a longer one, and ReadSlot takes a
// larger length as damage.
constexpr std::size_t kMaxPayload = TrailWatermark::kSlotSize - kHeaderSize;

// Lowest byte first, whatever the byte order of the machine: 0x1234 in 4 bytes becomes 34 12 00
// 00.
void PutNumber(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Goes from the highest byte down, shifting what it has so far: 34 12 00 00 gives 0x12, then
// 0x1234. The caller makes sure that at + bytes lies within the string.
std::uint64_t GetNumber(const std::string& in, std::size_t at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        // Plain char may be signed, and a byte such as 0x80 would then set all the higher bits of
        // value.
        value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// Runs over bytes 4 to 15, then carries that result on over the payload, so the magic and the
// checksum's own field are left out. The slot must hold at least kHeaderSize + payloadSize bytes.
std::uint32_t Checksum(const std::string& slot, std::size_t payloadSize)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(slot.data());
    return settings::ZipCrc32(settings::ZipCrc32(bytes + 4, 12), bytes + kHeaderSize, payloadSize);
}

std::string MakeSlot(std::uint64_t sequence, const std::string& payload)
{
    std::string slot(kMagic, sizeof kMagic);
    PutNumber(slot, sequence, 8);
    PutNumber(slot, payload.size(), 4);
    // Holds the place of the checksum, bytes 16 to 19, until the payload is in and the sum can be
    // worked out.
    PutNumber(slot, 0, 4);
    slot += payload;
    const std::uint32_t sum = Checksum(slot, payload.size());
    for (int i = 0; i < 4; ++i) {
        slot[16 + static_cast<std::size_t>(i)] = static_cast<char>((sum >> (8 * i)) & 0xFF);
    }
    // The zeros reach to the end of the slot, so a write covers what a longer, earlier payload
    // left there and the file keeps its size.
    slot.resize(TrailWatermark::kSlotSize, '\0');
    return slot;
}

// The payload of a sound slot, with its sequence number.
std::optional<std::pair<std::uint64_t, std::string>> ReadSlot(const std::string& slot)
{
    if (slot.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0) {
        return std::nullopt;
    }
    const std::uint64_t size = GetNumber(slot, 12, 4);
    // The length is checked first: a wrong one could send Checksum past the end of the slot.
    if (size > kMaxPayload || GetNumber(slot, 16, 4) != Checksum(slot, size)) {
        return std::nullopt;
    }
    return std::make_pair(GetNumber(slot, 4, 8), slot.substr(kHeaderSize, size));
}

std::string ToPayload(const Watermark& mark)
{
    Json::Value document(Json::objectValue);
    document["LastId"] = Json::Int64(mark.lastId);
    document["LastTime"] = Json::Int64(mark.lastTime);
    document["LostEntries"] = Json::UInt64(mark.lost);
    document["FirstLost"] = Json::Int64(mark.firstLost);
    document["LastLost"] = Json::Int64(mark.lastLost);
    if (mark.reset) {
        Json::Value& reset = document["Reset"];
        reset["KeptAs"] = mark.reset->keptAs;
        reset["Category"] = mark.reset->category;
        reset["Message"] = mark.reset->message;
        reset["Parameter"] = mark.reset->parameter;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, document);
}

// Takes the text only when all five numbers are there and not negative, and a Reset, if present,
// is complete. mark is filled before Reset is checked, so its content counts only when the result
// is true.
bool FromPayload(const std::string& text, Watermark& mark)
{
    Json::Value document;
    if (!kesto::ParseJsonText(text, document, nullptr, TrailWatermark::kFileSize) || !document.isObject()) {
        return false;
    }
    const auto number = [&document](const char* key) -> std::optional<std::int64_t> {
        const Json::Value& value = document[key];
        // A missing key reads as null, which is no integer, and so fails here like a wrong type.
        if (!value.isInt64() || value.asInt64() < 0) {
            return std::nullopt;
        }
        return value.asInt64();
    };
    const auto lastId = number("LastId");
    const auto lastTime = number("LastTime");
    const auto lost = number("LostEntries");
    const auto firstLost = number("FirstLost");
    const auto lastLost = number("LastLost");
    if (!lastId || !lastTime || !lost || !firstLost || !lastLost) {
        return false;
    }
    mark = Watermark{*lastId, *lastTime, static_cast<std::uint64_t>(*lost), *firstLost, *lastLost, std::nullopt};
    if (!document.isMember("Reset")) {
        return true;
    }
    const Json::Value& reset = document["Reset"];
    // The name is one in the trail's own directory: nothing else is ever moved.
    if (!reset.isObject() || !reset["KeptAs"].isString() || !reset["Category"].isInt() ||
        !reset["Message"].isString() || !reset["Parameter"].isString() || reset["KeptAs"].asString().empty() ||
        reset["KeptAs"].asString().find('/') != std::string::npos || reset["KeptAs"].asString()[0] == '.') {
        return false;
    }
    mark.reset = PendingReset{reset["KeptAs"].asString(), reset["Category"].asInt(), reset["Message"].asString(),
                              reset["Parameter"].asString()};
    return true;
}

// A file of the earlier form rewritten in place with payload, padded to its
// own size with blanks: a full medium has no block for the whole file, and
// this takes none. A file too small for the payload, or of the current form,
// is left as it is.
bool RewriteEarlierForm(const std::string& path, const std::string& payload)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool written = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const auto size = static_cast<std::size_t>(info.st_size);
    // A file of 300 bytes takes a payload of 120 and 180 blanks. One of kFileSize or more is
    // refused, because Read tells the two forms apart by that size.
    if (written && (size < payload.size() || size >= TrailWatermark::kFileSize)) {
        errno = ENOSPC;
        written = false;
    }
    if (written) {
        std::string text = payload;
        text.resize(size, ' ');
        written = kesto::PassFileCall(kesto::FileCall::kOverwrite, path) == 0 &&
                  pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                  kesto::PassFileCall(kesto::FileCall::kSync, path) == 0 && fdatasync(fd) == 0;
    }
    // close may overwrite errno, so the value from the failed step is put back after it.
    const int error = errno;
    close(fd);
    errno = error;
    return written;
}

}  // namespace

TrailWatermark::TrailWatermark(std::string path) : path_(std::move(path)) {}

TrailWatermark::~TrailWatermark()
{
    Close();
}

void TrailWatermark::Close()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// Fills *problem only for kMissing and kDamaged. sequence_ stays 0 unless a slot was read, which
// makes the next Save write the whole file.
TrailWatermark::State TrailWatermark::Read(Watermark& mark, std::string* problem)
{
    Close();
    sequence_ = 0;
    nextSlot_ = 0;
    // Never through a link, never waiting on a FIFO.
    const kesto::RegularFileText read = kesto::ReadRegularFile(path_, kFileSize);
    if (!read.text) {
        *problem = read.error;
        return read.missing ? State::kMissing : State::kDamaged;
    }
    const std::string& text = *read.text;
    if (text.size() != kFileSize) {
        // The earlier form: one JSON document, replaced whole at every save.
        if (FromPayload(text, mark)) {
            return State::kRead;
        }
        *problem = "it is damaged";
        return State::kDamaged;
    }
    std::optional<std::pair<std::uint64_t, std::string>> newest;
    for (int slot = 0; slot < 2; ++slot) {
        const auto found = ReadSlot(text.substr(static_cast<std::size_t>(slot) * kSlotSize, kSlotSize));
        Watermark candidate;
        // A slot with a good checksum but unusable JSON is passed over too, and candidate keeps it
        // from touching mark. With sequence 10 in slot 0 and 9 in slot 1, slot 0 wins and
        // nextSlot_ becomes 1; with slot 0 torn, 9 wins and nextSlot_ becomes 0.
        if (found && FromPayload(found->second, candidate) && (!newest || found->first > newest->first)) {
            newest = found;
            mark = candidate;
            nextSlot_ = 1 - slot;
        }
    }
    if (!newest) {
        *problem = "neither of its slots is sound";
        return State::kDamaged;
    }
    sequence_ = newest->first;
    return State::kRead;
}

// Puts the mark in slot 0 and leaves slot 1 as zeros, which ReadSlot refuses for want of the
// magic. On failure sequence_ and nextSlot_ stay as they were.
bool TrailWatermark::SaveWhole(const std::string& payload)
{
    Close();
    std::string image = MakeSlot(sequence_ + 1, payload);
    image.resize(kFileSize, '\0');
    if (!kesto::ReplaceFileDurably(path_, image)) {
        return false;
    }
    // If this open fails the save still stands: fd_ is then negative and the next Save opens the
    // file again.
    fd_ = open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ++sequence_;
    nextSlot_ = 1;
    return true;
}

// After a file of the earlier form, three saves go out as sequence 1 in slot 0, 2 in slot 1 and 3
// in slot 0.
bool TrailWatermark::Save(const Watermark& mark)
{
    const std::string payload = ToPayload(mark);
    // Checked before MakeSlot, whose final resize would cut a longer payload short.
    if (payload.size() > kMaxPayload) {
        errno = EFBIG;
        return false;
    }
    if (fd_ < 0) {
        struct stat info {};
        const int fd = open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_size == static_cast<off_t>(kFileSize) && sequence_ > 0) {
            fd_ = fd;
        } else {
            if (fd >= 0) {
                close(fd);
            }
            if (SaveWhole(payload)) {
                return true;
            }
            // Until the whole file can be written, one of the earlier form
            // keeps the count where it is; the next save tries the whole again.
            const int error = errno;
            if (sequence_ == 0 && RewriteEarlierForm(path_, payload)) {
                return true;
            }
            // The caller gets the cause from SaveWhole, not from the attempt after it.
            errno = error;
            return false;
        }
    }
    const std::string slot = MakeSlot(sequence_ + 1, payload);
    const off_t offset = static_cast<off_t>(nextSlot_) * static_cast<off_t>(kSlotSize);
    if (kesto::PassFileCall(kesto::FileCall::kOverwrite, path_) != 0 ||
        pwrite(fd_, slot.data(), slot.size(), offset) != static_cast<ssize_t>(slot.size())) {
        return false;
    }
    if (kesto::PassFileCall(kesto::FileCall::kSync, path_) != 0 || fdatasync(fd_) != 0) {
        return false;
    }
    // Moved on only after the sync: a failed save is tried again in the same slot under the same
    // number, and the other slot keeps the last good mark.
    ++sequence_;
    nextSlot_ = 1 - nextSlot_;
    return true;
}

}  // namespace korvan::report
