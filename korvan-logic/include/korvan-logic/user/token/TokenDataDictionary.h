#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesto-utils/Types.h"
#include "korvan-logic/user/token/TokenMemory.h"

namespace korvan::token {

using TokenEntryMarker_t = std::uint16_t;

struct TokenEntryFlags {
    bool isSigned = false;
    bool pinEncrypted = false;
    bool passwordEncrypted = false;
    std::uint16_t reserved = 0;
};

// The typed entries of a token's data space: a start marker 83 C2 02 0D, then
// entries of a 6-byte header (id, size, flags with an even-parity bit 15) and
// their data, ending with the end entry 0xE06B.
class TokenDataDictionary {
public:
    static constexpr TokenEntryMarker_t kEndEntry = 0xE06B;
    static constexpr std::uint8_t kStartMarker[4] = {0x83, 0xC2, 0x02, 0x0D};

    class TokenDataContainer {
    public:
        TokenDataContainer() = default;
        TokenDataContainer(TokenEntryMarker_t id, const TokenEntryFlags& flags, kesto::Binary data);
        virtual ~TokenDataContainer() = default;
        TokenDataContainer(const TokenDataContainer&) = default;
        TokenDataContainer& operator=(const TokenDataContainer&) = default;

        kesto::Binary GetRawHeader() const;
        void SetFlags(const TokenEntryFlags& flags);
        TokenEntryFlags GetFlags() const;
        void SetData(kesto::Binary data) { data_ = std::move(data); }
        void CopyFrom(const TokenDataContainer& other);
        TokenEntryMarker_t GetId() const { return id_; }
        const kesto::Binary& GetData() const { return data_; }
        bool IsSigned() const { return signed_; }
        bool IsPinEncrypted() const { return pinEncrypted_; }
        bool IsPasswordEncrypted() const { return passwordEncrypted_; }
        std::uint16_t GetReservedFlags() const { return reserved_; }

    private:
        TokenEntryMarker_t id_ = 0;
        bool signed_ = false;
        bool pinEncrypted_ = false;
        bool passwordEncrypted_ = false;
        std::uint16_t reserved_ = 0;
        kesto::Binary data_;
    };
    class TokenDataContainerInternal : public TokenDataContainer {
    public:
        using TokenDataContainer::TokenDataContainer;
    };

    virtual ~TokenDataDictionary() = default;

    // Entries read, the end entry included, or -1.
    int ImportFromMemory(IMemDevice& device);
    bool ExportToMemory(IMemDevice& device) const;
    void SetMarkerData(const TokenDataContainer& container);
    void SetMarkerData(TokenEntryMarker_t id, const TokenEntryFlags& flags, const kesto::Binary& data);
    const TokenDataContainer* FindEntry(TokenEntryMarker_t id) const;
    TokenDataContainer* FindEntry(TokenEntryMarker_t id);
    bool RemoveEntry(TokenEntryMarker_t id);
    void Clear() { entries_.clear(); }
    std::vector<TokenEntryMarker_t> GetEntryIdsWithFlags(const TokenEntryFlags& flags) const;
    // The signed entries as the export lays them out, the end entry last.
    kesto::Binary GetSignedData() const;
    int _findTokenStart(IMemDevice& device);

    // Three letters naming an entry id in log lines.
    static std::string EntryName(TokenEntryMarker_t id);

private:
    std::vector<TokenDataContainerInternal> entries_;
};

}  // namespace korvan::token
