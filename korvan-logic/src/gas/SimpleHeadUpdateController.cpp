/*
 * Holds one firmware image and moves it page by page into a head's flash through a boot loader
 * client. AcceptImage must succeed first: it sets the page count that erases and writes are
 * checked against, so without an accepted image both are refused before a command goes out.
 * Callers then fetch padded pages with GetImagePage, pass them to WritePage and compare them with
 * what ReadPage returns, since writing does no read-back itself.
 */
#include "korvan-logic/gas/SimpleHeadUpdateController.h"

#include <sodium.h>

#include <algorithm>

#include "kesto-utils/Log.h"

namespace korvan::gas {

SimpleHeadUpdateController::SimpleHeadUpdateController(std::shared_ptr<ISimpleHeadBootCommands> boot) :
    boot_(std::move(boot))
{
}

bool SimpleHeadUpdateController::AcceptImage(const std::vector<std::uint8_t>& image,
                                             const std::optional<Digest>& sha256)
{
    // The old image is dropped before the checks, so a rejected one leaves a page count of zero
    // and ErasePage and WritePage refuse every page.
    image_.clear();
    pageCount_ = 0;
    if (image.empty()) {
        LOG(ERROR) << "Firmware image is empty";
        return false;
    }
    if (image.size() > kMaxImageSize) {
        LOG(ERROR) << "Firmware image of " << image.size() << " bytes exceeds the " << kMaxImageSize
                   << " bytes of the head's flash";
        return false;
    }
    if (sha256) {
        Digest actual{};
        // sodium_init returns 1 when the library is already set up, so only a negative result
        // counts as failure.
        if (sodium_init() < 0 || crypto_hash_sha256(actual.data(), image.data(), image.size()) != 0 ||
            sodium_memcmp(actual.data(), sha256->data(), actual.size()) != 0) {
            LOG(ERROR) << "Firmware image does not match its digest";
            return false;
        }
    }
    image_ = image;
    // Rounds up so that a partial last page counts: 10140 bytes in 2048-byte pages give 12187 /
    // 2048 = 5.
    pageCount_ = static_cast<unsigned>((image.size() + kPageSize - 1) / kPageSize);
    return true;
}

std::optional<SimpleHeadUpdateController::FlashPage> SimpleHeadUpdateController::GetImagePage(unsigned page) const
{
    if (page >= pageCount_) {
        return std::nullopt;
    }
    FlashPage data;
    data.fill(0xFF);
    const std::size_t offset = static_cast<std::size_t>(page) * kPageSize;
    // Only the last page can be short: page 4 of a 10140-byte image copies 1948 bytes, and the
    // remaining 100 stay 0xFF.
    const std::size_t length = std::min(kPageSize, image_.size() - offset);
    std::copy_n(image_.begin() + static_cast<long>(offset), length, data.begin());
    return data;
}

bool SimpleHeadUpdateController::IsPageAllowed(unsigned page) const
{
    if (page >= kMaxPages || page >= pageCount_) {
        LOG(ERROR) << "Page " << page << " is outside the accepted firmware image (" << pageCount_ << " pages)";
        return false;
    }
    return true;
}

bool SimpleHeadUpdateController::Initialize()
{
    return boot_->Init();
}

std::optional<std::string> SimpleHeadUpdateController::GetVersion()
{
    return boot_->Get();
}

bool SimpleHeadUpdateController::DisableWriteProtection()
{
    return boot_->WriteUnprotect();
}

bool SimpleHeadUpdateController::ErasePage(unsigned page)
{
    if (!IsPageAllowed(page)) {
        return false;
    }
    // The narrowing cast relies on the check above; page 256 would otherwise turn into page 0.
    return boot_->ExtendedErase(static_cast<std::uint8_t>(page));
}

std::optional<SimpleHeadUpdateController::FlashPage> SimpleHeadUpdateController::ReadPage(unsigned page)
{
    FlashPage data{};
    for (unsigned block = 0; block < kBlocksPerPage; ++block) {
        const std::uint32_t address = kFlashStart + page * kPageSize + block * kBlockSize;
        const auto bytes = boot_->ReadMemory(address, kBlockSize);
        if (!bytes) {
            LOG(ERROR) << "Could not read from memory. Page:" << page << " Block: " << block << " Address: " << address;
            return std::nullopt;
        }
        std::copy_n(bytes->begin(), std::min(bytes->size(), kBlockSize), data.begin() + block * kBlockSize);
    }
    return data;
}

bool SimpleHeadUpdateController::WriteBlock(const FlashBlock& data, unsigned page, unsigned block)
{
    if (!IsPageAllowed(page) || block >= kBlocksPerPage) {
        return false;
    }
    const std::uint32_t address = kFlashStart + page * kPageSize + block * kBlockSize;
    if (!boot_->WriteMemory(std::vector<std::uint8_t>(data.begin(), data.end()), address)) {
        LOG(ERROR) << "Could not write to memory. Page:" << page << " Block: " << block << " Address: " << address;
        return false;
    }
    return true;
}

bool SimpleHeadUpdateController::WritePage(const FlashPage& data, unsigned page)
{
    if (!IsPageAllowed(page)) {
        return false;
    }
    for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
        bool written = true;
        // The first refused block ends the attempt, and the next attempt starts again from block
        // 0.
        for (unsigned block = 0; block < kBlocksPerPage && written; ++block) {
            FlashBlock part;
            std::copy_n(data.begin() + block * kBlockSize, kBlockSize, part.begin());
            written = WriteBlock(part, page, block);
        }
        if (written) {
            LOG(INFO) << "Successfully wrote to page: " << page;
            return true;
        }
        // Blocks written before the failure must be cleared before they are written again. This
        // also runs after the last attempt, so a page that fails for good gets one erase per
        // attempt.
        ErasePage(page);
    }
    LOG(ERROR) << "Could not write to page: " << page;
    return false;
}

}  // namespace korvan::gas
