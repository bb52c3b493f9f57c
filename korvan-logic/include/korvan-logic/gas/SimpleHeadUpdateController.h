#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvan-logic/gas/SimpleHeadBootCommands.h"

namespace korvan::gas {

// Page-level access to the head's flash through its boot loader. An image must
// be accepted (size and, when given, digest checked) before any page may be
// erased or written, and only the pages the image covers are touched, so no
// request erases the whole flash or wraps round to page 0.
class SimpleHeadUpdateController {
public:
    static constexpr std::uint32_t kFlashStart = 0x08000000;
    static constexpr std::size_t kPageSize = 2048;
    static constexpr std::size_t kBlockSize = 256;
    static constexpr std::size_t kBlocksPerPage = kPageSize / kBlockSize;
    // Page 255 is the boot loader's code for "whole flash": images end before it.
    static constexpr unsigned kMaxPages = 255;
    static constexpr std::size_t kMaxImageSize = kMaxPages * kPageSize;
    static constexpr int kWriteAttempts = 3;

    using FlashPage = std::array<std::uint8_t, kPageSize>;
    using FlashBlock = std::array<std::uint8_t, kBlockSize>;
    using Digest = std::array<std::uint8_t, 32>;

    explicit SimpleHeadUpdateController(std::shared_ptr<ISimpleHeadBootCommands> boot);

    // Checks the whole image before anything is erased: not empty, at most
    // kMaxImageSize bytes, and its SHA-256 equal to the digest when one is given.
    bool AcceptImage(const std::vector<std::uint8_t>& image, const std::optional<Digest>& sha256);
    // Pages of the accepted image (0 when none).
    unsigned GetPageCount() const { return pageCount_; }
    // Page n of the accepted image, padded with 0xFF (the erased state).
    std::optional<FlashPage> GetImagePage(unsigned page) const;

    bool Initialize();
    std::optional<std::string> GetVersion();
    bool DisableWriteProtection();
    bool ErasePage(unsigned page);
    std::optional<FlashPage> ReadPage(unsigned page);
    bool WriteBlock(const FlashBlock& data, unsigned page, unsigned block);
    bool WritePage(const FlashPage& data, unsigned page);

private:
    bool IsPageAllowed(unsigned page) const;

    std::shared_ptr<ISimpleHeadBootCommands> boot_;
    std::vector<std::uint8_t> image_;
    unsigned pageCount_ = 0;
};

}  // namespace korvan::gas
