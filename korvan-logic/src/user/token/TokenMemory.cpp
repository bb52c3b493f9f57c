/*
 * Stacks memory devices so that a paged token with checksums can be used through plain byte
 * addresses. TokenMem is a bounded buffer in RAM; CrcToken wraps a device, gives two bytes of each
 * page to a CRC and accepts whole pages; CachedToken wraps a device and turns reads and writes at
 * arbitrary positions into whole lines. Lines are fetched when first needed, and written data
 * stays in the cache until Flush sends it down and reads it back. Reads and writes return a byte
 * count or a negative code.
 */
#include "korvan-logic/user/token/TokenMemory.h"

#include <algorithm>
#include <cstring>

#include "kesto-utils/Log.h"

namespace korvan::token {

namespace {
constexpr int kBeyondEnd = -4;
constexpr int kNotOnPage = -3;
constexpr int kReadNotWholePages = -7;
constexpr int kWriteNotWholePages = -8;
constexpr int kWrongCrc = -9;
constexpr int kNoMatch = -10;
}  // namespace

TokenMem::TokenMem(int size, int pageSize) :
    size_(std::max(size, 0)), pageSize_(pageSize), bytes_(static_cast<std::size_t>(std::max(size, 0)), 0)
{
}

// Cuts the request at the end of the memory: with 100 bytes, a read of 6 from address 98 returns
// 2. An address at or beyond the end is an error instead, which is what stops the search for the
// start marker.
int TokenMem::Read(std::uint32_t address, std::uint8_t* buffer, int length)
{
    if (address >= static_cast<std::uint32_t>(size_)) {
        return kBeyondEnd;
    }
    const int n = std::max(0, std::min(length, size_ - static_cast<int>(address)));
    std::memcpy(buffer, bytes_.data() + address, static_cast<std::size_t>(n));
    return n;
}

int TokenMem::Write(std::uint32_t address, const std::uint8_t* buffer, int length)
{
    if (address >= static_cast<std::uint32_t>(size_)) {
        return kBeyondEnd;
    }
    const int n = std::max(0, std::min(length, size_ - static_cast<int>(address)));
    std::memcpy(bytes_.data() + address, buffer, static_cast<std::size_t>(n));
    // Remembers the highest end of a write, by which the store cuts an exported image to length.
    usedSize_ = std::max(usedSize_, static_cast<int>(address) + n);
    return n;
}

// Works low bit first with polynomial 0xA001 and start value 0xFFFF. When the result is appended
// low byte first, the CRC over data and result together is zero, which CrcToken::Read depends on.
// Because the start value is not zero, a page of nothing but zeros fails that check.
std::uint16_t CrcToken::Crc16(const std::uint8_t* data, int length)
{
    std::uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001U) : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

int CrcToken::GetPageSize()
{
    const int page = inner_.GetPageSize();
    // Pages of 16 bytes leave 14 for data. Below 3 there is no room for data beside the CRC, and
    // the -1 makes Read, Write and Format refuse.
    return page >= 3 ? page - 2 : -1;
}

int CrcToken::GetSize()
{
    const int page = inner_.GetPageSize();
    if (page < 3) {
        return 0;
    }
    // Counts whole pages: 100 bytes in pages of 16 are 6 pages, so 84 bytes are usable.
    return (inner_.GetSize() / page) * (page - 2);
}

int CrcToken::Read(std::uint32_t address, std::uint8_t* buffer, int length)
{
    const int ps = GetPageSize();
    const int physical = inner_.GetPageSize();
    if (ps <= 0 || address % static_cast<std::uint32_t>(ps) != 0) {
        LOG(ERROR) << "Read can only start on a page boundery!";
        return kNotOnPage;
    }
    if (length < 0 || length % ps != 0) {
        LOG(ERROR) << "Only whole pages can be read (pageSize=" << ps << ")";
        return kReadNotWholePages;
    }
    kesto::Binary page(static_cast<std::size_t>(physical));
    // Addresses here count data bytes and are translated by page: with 14 usable bytes out of 16,
    // address 28 is page 2, which starts at 32 in the device below.
    const std::uint32_t first = address / static_cast<std::uint32_t>(ps);
    const std::uint32_t end = (address + static_cast<std::uint32_t>(length)) / static_cast<std::uint32_t>(ps);
    for (std::uint32_t i = first; i < end; ++i) {
        const int result = inner_.Read(i * static_cast<std::uint32_t>(physical), page.data(), physical);
        if (result < 0) {
            return result;
        }
        // Not logged: the caller counts and reports the pages once.
        if (Crc16(page.data(), physical) != 0) {
            // The CRC ran over the data and its stored CRC, which gives zero for an intact page.
            // Pages before this one are already in the caller's buffer.
            return kWrongCrc;
        }
        std::memcpy(buffer, page.data(), static_cast<std::size_t>(ps));
        buffer += ps;
    }
    return length;
}

int CrcToken::Write(std::uint32_t address, const std::uint8_t* buffer, int length)
{
    const int ps = GetPageSize();
    const int physical = inner_.GetPageSize();
    if (ps <= 0 || address % static_cast<std::uint32_t>(ps) != 0) {
        return kNotOnPage;
    }
    if (length < 0 || length % ps != 0) {
        return kWriteNotWholePages;
    }
    kesto::Binary page(static_cast<std::size_t>(physical));
    const std::uint32_t first = address / static_cast<std::uint32_t>(ps);
    const std::uint32_t end = (address + static_cast<std::uint32_t>(length)) / static_cast<std::uint32_t>(ps);
    for (std::uint32_t i = first; i < end; ++i) {
        std::memcpy(page.data(), buffer, static_cast<std::size_t>(ps));
        buffer += ps;
        const std::uint16_t crc = Crc16(page.data(), ps);
        // The low byte must come first, or Read would not get zero from its CRC over the full
        // page.
        page[static_cast<std::size_t>(ps)] = static_cast<std::uint8_t>(crc & 0xFFU);
        page[static_cast<std::size_t>(ps) + 1] = static_cast<std::uint8_t>(crc >> 8);
        const int result = inner_.Write(i * static_cast<std::uint32_t>(physical), page.data(), physical);
        if (result < 0) {
            return result;
        }
    }
    return length;
}

// Gives each page a valid CRC, which zeroed memory lacks, so that later reads pass the check.
int CrcToken::Format(std::uint8_t fill)
{
    const int ps = GetPageSize();
    const int physical = inner_.GetPageSize();
    if (ps <= 0) {
        return kNotOnPage;
    }
    const kesto::Binary data(static_cast<std::size_t>(ps), fill);
    for (int i = 0; i < inner_.GetSize() / physical; ++i) {
        const int result = Write(static_cast<std::uint32_t>(i * ps), data.data(), ps);
        if (result < 0) {
            return result;
        }
    }
    return 0;
}

// One line per page of the inner device, which is the unit and alignment that CrcToken insists on.
CachedToken::CachedToken(IMemDevice& inner) : CachedToken(inner, inner.GetPageSize()) {}

// Members are initialised in the order of their declaration, so size_ must stay declared ahead of
// flags_ and cache_. A line size of 0 or less makes reads and writes return kBeyondEnd.
CachedToken::CachedToken(IMemDevice& inner, int lineSize) :
    size_(std::max(inner.GetSize(), 0)),
    lineSize_(lineSize),
    flags_(lineSize > 0 ? static_cast<std::size_t>((size_ + lineSize - 1) / lineSize) : 0U, 0),
    cache_(static_cast<std::size_t>(size_), 0),
    inner_(inner)
{
}

// The address must be the start of a line; Read and Write round down before they call.
int CachedToken::ReadCacheLine(std::uint32_t address)
{
    if (lineSize_ <= 0) {
        return kBeyondEnd;
    }
    const std::size_t index = address / static_cast<std::uint32_t>(lineSize_);
    if (index >= flags_.size()) {
        return kBeyondEnd;
    }
    // A loaded line is not fetched again, which also keeps written but unflushed data from being
    // overwritten.
    if ((flags_[index] & kLoaded) != 0) {
        return lineSize_;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int result = inner_.Read(address, cache_.data() + address, lineSize_);
        if (result == lineSize_) {
            flags_[index] |= kLoaded;
            return result;
        }
        // A wrong CRC earns one more try. Other failures go up at once and leave the line
        // unloaded, so a later call asks the device again.
        if (result != kWrongCrc) {
            return result;
        }
    }
    // After two failed checks the line is taken as zeros and marked as loaded, so it is counted
    // once and does not block the rest of the token. This also lets Write change part of a page in
    // new memory, where no valid CRC exists yet.
    ++wrongCrcLines_;
    std::fill_n(cache_.begin() + address, lineSize_, 0);
    flags_[index] |= kLoaded;
    return lineSize_;
}

int CachedToken::Read(std::uint32_t address, std::uint8_t* buffer, int length)
{
    if (address >= static_cast<std::uint32_t>(size_) || lineSize_ <= 0) {
        return kBeyondEnd;
    }
    const int n = std::max(0, std::min(length, size_ - static_cast<int>(address)));
    const std::uint32_t end = address + static_cast<std::uint32_t>(n);
    // Loads each line the range touches: with lines of 14, 20 bytes from address 20 need the lines
    // at 14 and 28.
    for (std::uint32_t line = address - address % static_cast<std::uint32_t>(lineSize_); line < end;
         line += static_cast<std::uint32_t>(lineSize_)) {
        const int result = ReadCacheLine(line);
        if (result < 0) {
            return result;
        }
    }
    std::memcpy(buffer, cache_.data() + address, static_cast<std::size_t>(n));
    return n;
}

int CachedToken::Write(std::uint32_t address, const std::uint8_t* buffer, int length)
{
    if (address >= static_cast<std::uint32_t>(size_) || lineSize_ <= 0) {
        return kBeyondEnd;
    }
    const int n = std::max(0, std::min(length, size_ - static_cast<int>(address)));
    const auto lineSize = static_cast<std::uint32_t>(lineSize_);
    const std::uint32_t firstLine = address - address % lineSize;
    const std::uint32_t end = address + static_cast<std::uint32_t>(n);
    // Keeps an empty write at address 0 from computing end - 1, which would wrap around.
    if (firstLine < end) {
        const std::uint32_t lastLine = (end - 1) - (end - 1) % lineSize;
        // Lines that are covered in part must be loaded first so that their other bytes survive;
        // those in between are overwritten in full. With lines of 14, 40 bytes at address 20 load
        // the lines at 14 and 56, but not 28 and 42.
        if (firstLine != address) {
            const int result = ReadCacheLine(firstLine);
            if (result < 0) {
                return result;
            }
        }
        const int result = ReadCacheLine(lastLine);
        if (result < 0) {
            return result;
        }
    }
    std::memcpy(cache_.data() + address, buffer, static_cast<std::size_t>(n));
    for (std::uint32_t line = firstLine; line < end; line += lineSize) {
        flags_[line / lineSize] |= kLoaded | kDirty;
    }
    return n;
}

// Reads the line back from the inner device and compares it, so a write that reported success but
// did not take hold is noticed. Over a CrcToken the read checks the stored CRC as well.
int CachedToken::FlushCacheLine(int line)
{
    const auto address = static_cast<std::uint32_t>(line * lineSize_);
    const int written = inner_.Write(address, cache_.data() + address, lineSize_);
    if (written < 0) {
        return written;
    }
    kesto::Binary back(static_cast<std::size_t>(lineSize_));
    const int read = inner_.Read(address, back.data(), lineSize_);
    if (read < 0) {
        return read;
    }
    if (std::memcmp(back.data(), cache_.data() + address, static_cast<std::size_t>(lineSize_)) != 0) {
        LOG(ERROR) << "Written data does not match";
        return kNoMatch;
    }
    return 0;
}

// Stops at the first line that fails all its attempts. A line loses its dirty flag after it has
// been verified, so a repeated call carries on with the lines still open.
int CachedToken::Flush()
{
    if (lineSize_ > 0) {
        for (int i = 0; i < size_ / lineSize_; ++i) {
            if ((flags_[static_cast<std::size_t>(i)] & kDirty) == 0) {
                continue;
            }
            bool done = false;
            for (int attempt = 0; attempt < kFlushAttempts && !done; ++attempt) {
                done = FlushCacheLine(i) >= 0;
            }
            if (!done) {
                LOG(ERROR) << "Failed to flush page " << i << " after " << kFlushAttempts << " tries.";
                return kNoMatch;
            }
            flags_[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(~kDirty);
        }
    }
    return inner_.Flush();
}

}  // namespace korvan::token
