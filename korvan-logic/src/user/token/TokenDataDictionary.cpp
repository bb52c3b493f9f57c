/*
 * Keeps a token's contents as a list of entries, each with a 16-bit id, flags and data bytes, and
 * turns that list into a device image and back. Import scans for the start marker, then passes
 * header and data pairs to SetMarkerData until the end entry is stored; export writes the same
 * layout from address 0. SetMarkerData holds the list to one entry per id, which lookup and
 * removal rely on. GetRawHeader builds the six header bytes for both ExportToMemory and
 * GetSignedData, so signing sees the same header bytes that are stored.
 */
#include "korvan-logic/user/token/TokenDataDictionary.h"

#include <algorithm>
#include <bitset>

#include "kesto-utils/Log.h"

namespace korvan::token {
namespace {

// Each position belongs to one flag and stays '~' while that flag is clear, so a signed and PIN
// encrypted entry shows as ~c~s.
std::string FlagText(const TokenEntryFlags& flags)
{
    std::string text = "~~~~";
    if (flags.reserved != 0) {
        text[0] = 'r';
    }
    if (flags.pinEncrypted) {
        text[1] = 'c';
    }
    if (flags.passwordEncrypted) {
        text[2] = 'c';
    }
    if (flags.isSigned) {
        text[3] = 's';
    }
    return text;
}

// Low byte first, whatever the host's byte order: the bytes 0C E7 give 0xE70C.
std::uint16_t ReadU16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

std::string TokenDataDictionary::EntryName(TokenEntryMarker_t id)
{
    switch (id) {
    case 0xE70C: return "UNM";
    case 0xB2A9: return "FNM";
    case 0x4D03: return "LNM";
    case 0x70CE: return "CTG";
    case 0x0D5B: return "MDL";
    case 0x6BD3: return "PVM";
    case 0x0C2E: return "TRN";
    case 0x6CB1: return "PEX";
    case 0x6E64: return "PWV";
    case 0x6B0D: return "PNV";
    case 0x6A99: return "SDP";
    case 0x6AB4: return "SDW";
    case 0x6F27: return "ADD";
    case 0xA317: return "SIG";
    case kEndEntry: return "END";
    // Ids not listed here are still imported, stored and exported; they just show as UNK in the
    // log.
    default: return "UNK";
    }
}

TokenDataDictionary::TokenDataContainer::TokenDataContainer(TokenEntryMarker_t id, const TokenEntryFlags& flags,
                                                            kesto::Binary data) :
    id_(id), data_(std::move(data))
{
    SetFlags(flags);
}

void TokenDataDictionary::TokenDataContainer::SetFlags(const TokenEntryFlags& flags)
{
    signed_ = flags.isSigned;
    pinEncrypted_ = flags.pinEncrypted;
    passwordEncrypted_ = flags.passwordEncrypted;
    // Keeps bits 3 to 14. The three low bits have fields of their own, and bit 15 is the parity
    // bit, which GetRawHeader works out afresh.
    reserved_ = static_cast<std::uint16_t>(flags.reserved & 0x7FF8U);
}

TokenEntryFlags TokenDataDictionary::TokenDataContainer::GetFlags() const
{
    return {signed_, pinEncrypted_, passwordEncrypted_, reserved_};
}

// Leaves id_ alone, so the caller must pair containers of the same id, as SetMarkerData does.
void TokenDataDictionary::TokenDataContainer::CopyFrom(const TokenDataContainer& other)
{
    SetFlags(other.GetFlags());
    data_ = other.data_;
}

kesto::Binary TokenDataDictionary::TokenDataContainer::GetRawHeader() const
{
    // The size field has 16 bits, so header and data agree for up to 65535 bytes of data.
    const auto size = static_cast<std::uint16_t>(data_.size() & 0xFFFFU);
    auto flags = static_cast<std::uint16_t>(reserved_ | (signed_ ? 1U : 0U) | (pinEncrypted_ ? 2U : 0U) |
                                            (passwordEncrypted_ ? 4U : 0U));
    // Bit 15 of the flags word makes the number of one bits in the whole header even. Id 0xE70C
    // has 8, size 5 has 2 and the signed flag has 1, together 11, so the flags word 0x0001 becomes
    // 0x8001.
    const std::size_t ones = std::bitset<16>(id_).count() + std::bitset<16>(size).count() +
                             std::bitset<16>(flags).count();
    if (ones % 2 != 0) {
        flags = static_cast<std::uint16_t>(flags | 0x8000U);
    }
    LOG(TRACE) << "creating entry header: " << EntryName(id_) << " (flags: " << FlagText(GetFlags())
               << ", size: " << data_.size() << ")";
    // Low bytes go first to match ReadU16; the example above is written as 0C E7 05 00 01 80.
    return {static_cast<std::uint8_t>(id_ & 0xFFU), static_cast<std::uint8_t>(id_ >> 8),
            static_cast<std::uint8_t>(size & 0xFFU), static_cast<std::uint8_t>(size >> 8),
            static_cast<std::uint8_t>(flags & 0xFFU), static_cast<std::uint8_t>(flags >> 8)};
}

// Tries one byte offset after another and returns the address just behind the marker, or -1. The
// loop ends without a match when the device answers with a negative code, as TokenMem does for an
// address beyond its end.
int TokenDataDictionary::_findTokenStart(IMemDevice& device)
{
    std::uint8_t bytes[4];
    for (std::uint32_t offset = 0;; ++offset) {
        if (device.Read(offset, bytes, 4) < 0) {
            break;
        }
        if (std::equal(std::begin(bytes), std::end(bytes), std::begin(kStartMarker))) {
            return static_cast<int>(offset) + 4;
        }
    }
    // Why an image is refused is detail: its reader reports the refusal.
    LOG(DEBUG) << "Unable to locate the Token Start Marker";
    return -1;
}

// Returns the number of entries read, the end entry included, or a negative value. Nothing is
// cleared first and nothing is undone on failure: entries read before an error stay, and an id
// already present is overwritten. A caller that wants exactly the device's contents must start
// with an empty dictionary and drop it on failure.
int TokenDataDictionary::ImportFromMemory(IMemDevice& device)
{
    int pos = _findTokenStart(device);
    if (pos < 0) {
        return pos;
    }
    int count = 0;
    while (true) {
        std::uint8_t header[6] = {0xFF, 0xFF, 0, 0, 0, 0};
        const int headerRead = device.Read(static_cast<std::uint32_t>(pos), header, 6);
        if (headerRead <= 0) {
            LOG(DEBUG) << "Unexpected end of token";
            return -1;
        }
        const TokenEntryMarker_t id = ReadU16(header);
        if (id == 0xFFFF) {
            LOG(DEBUG) << "Invalid Marker detected @ address = " << pos + headerRead;
            return -1;
        }
        const std::uint16_t size = ReadU16(header + 2);
        const std::uint16_t word = ReadU16(header + 4);
        const TokenEntryFlags flags{(word & 1U) != 0, (word & 2U) != 0, (word & 4U) != 0,
                                    static_cast<std::uint16_t>(word & 0x7FF8U)};
        kesto::Binary data(size, 0);
        const int dataRead = size == 0 ? 0 : device.Read(static_cast<std::uint32_t>(pos + headerRead), data.data(), size);
        // An entry without data is treated like the end of the memory, so even the end entry needs
        // at least one byte to be imported.
        if (dataRead <= 0) {
            LOG(DEBUG) << "Unexpected end of token";
            return -1;
        }
        SetMarkerData(id, flags, data);
        ++count;
        pos += headerRead + dataRead;
        if (id == kEndEntry) {
            return count;
        }
    }
}

// Writes the end entry last wherever it stands in entries_, because import stops there and would
// miss anything behind it. Its absence is noticed after the other entries are written, so a false
// result can leave a partial image on the device.
bool TokenDataDictionary::ExportToMemory(IMemDevice& device) const
{
    int pos = device.Write(0, kStartMarker, 4);
    if (pos < 0) {
        LOG(ERROR) << "unable to write to token";
        return false;
    }
    auto writeEntry = [&](const TokenDataContainer& entry) {
        const auto header = entry.GetRawHeader();
        const int headerWritten = device.Write(static_cast<std::uint32_t>(pos), header.data(), 6);
        if (headerWritten < 0) {
            return false;
        }
        const int dataWritten = entry.GetData().empty()
                                    ? 0
                                    : device.Write(static_cast<std::uint32_t>(pos + headerWritten),
                                                   entry.GetData().data(), static_cast<int>(entry.GetData().size()));
        if (dataWritten < 0) {
            return false;
        }
        pos += headerWritten + dataWritten;
        return true;
    };
    for (const auto& entry : entries_) {
        if (entry.GetId() != kEndEntry && !writeEntry(entry)) {
            LOG(ERROR) << "unable to write to token";
            return false;
        }
    }
    const auto* end = FindEntry(kEndEntry);
    if (end == nullptr) {
        LOG(ERROR) << "dictionary is not complete! last token entry is missing!";
        return false;
    }
    if (!writeEntry(*end)) {
        LOG(ERROR) << "unable to write to token";
        return false;
    }
    // A caching device such as CachedToken holds the writes back until this call, so success
    // cannot be reported earlier.
    if (device.Flush() < 0) {
        LOG(ERROR) << "unable to flush to token";
        return false;
    }
    return true;
}

// A known id gets new flags and data in place, so the entry keeps its position and with it the
// order of the export and of the signed message.
void TokenDataDictionary::SetMarkerData(const TokenDataContainer& container)
{
    if (auto* entry = FindEntry(container.GetId())) {
        LOG(DEBUG) << "Entry replacement: " << EntryName(container.GetId())
                   << " (flags: " << FlagText(container.GetFlags()) << ", size: " << container.GetData().size()
                   << ")";
        entry->CopyFrom(container);
        return;
    }
    LOG(DEBUG) << "New Entry: " << EntryName(container.GetId()) << " (flags: " << FlagText(container.GetFlags())
               << ", size: " << container.GetData().size() << ")";
    entries_.emplace_back(container.GetId(), container.GetFlags(), container.GetData());
}

void TokenDataDictionary::SetMarkerData(TokenEntryMarker_t id, const TokenEntryFlags& flags, const kesto::Binary& data)
{
    SetMarkerData(TokenDataContainer(id, flags, data));
}

// The pointer leads into entries_, so do not keep it across a call that adds or removes entries.
const TokenDataDictionary::TokenDataContainer* TokenDataDictionary::FindEntry(TokenEntryMarker_t id) const
{
    for (const auto& entry : entries_) {
        if (entry.GetId() == id) {
            return &entry;
        }
    }
    return nullptr;
}

TokenDataDictionary::TokenDataContainer* TokenDataDictionary::FindEntry(TokenEntryMarker_t id)
{
    for (auto& entry : entries_) {
        if (entry.GetId() == id) {
            return &entry;
        }
    }
    return nullptr;
}

bool TokenDataDictionary::RemoveEntry(TokenEntryMarker_t id)
{
    const auto found = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e.GetId() == id; });
    if (found == entries_.end()) {
        return false;
    }
    entries_.erase(found);
    return true;
}

// An entry qualifies with any one of the requested flags. Reserved bits are not compared one by
// one: a request with 0x0008 also finds an entry with 0x0010. A request without flags gives an
// empty list.
std::vector<TokenEntryMarker_t> TokenDataDictionary::GetEntryIdsWithFlags(const TokenEntryFlags& flags) const
{
    std::vector<TokenEntryMarker_t> ids;
    for (const auto& entry : entries_) {
        if ((flags.isSigned && entry.IsSigned()) || (flags.pinEncrypted && entry.IsPinEncrypted()) ||
            (flags.passwordEncrypted && entry.IsPasswordEncrypted()) ||
            (flags.reserved != 0 && entry.GetReservedFlags() != 0)) {
            ids.push_back(entry.GetId());
        }
    }
    return ids;
}

// Joins header and data of the signed entries in stored order, with the end entry last as in
// ExportToMemory, so that an imported token yields the same message again. As the headers are part
// of it, a changed id, size or flag alters the message just as changed data does.
kesto::Binary TokenDataDictionary::GetSignedData() const
{
    kesto::Binary message;
    auto append = [&message](const TokenDataContainer& entry) {
        const auto header = entry.GetRawHeader();
        message.insert(message.end(), header.begin(), header.end());
        message.insert(message.end(), entry.GetData().begin(), entry.GetData().end());
    };
    for (const auto& entry : entries_) {
        if (entry.IsSigned() && entry.GetId() != kEndEntry) {
            append(entry);
        }
    }
    if (const auto* end = FindEntry(kEndEntry); end != nullptr && end->IsSigned()) {
        append(*end);
    }
    return message;
}

}  // namespace korvan::token
