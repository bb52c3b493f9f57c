#pragma once

#include <cstdint>

#include "kesto-utils/Types.h"

namespace korvan::token {

// A paged memory device as the token entry dictionary sees it. Results are the
// bytes moved, or a negative code: -3 not on a page boundary, -4 beyond the end,
// -7/-8 read/write length not whole pages, -9 page CRC wrong, -10 write did not
// read back equal.
class IMemDevice {
public:
    virtual ~IMemDevice() = default;
    virtual int Read(std::uint32_t address, std::uint8_t* buffer, int length) = 0;
    virtual int Write(std::uint32_t address, const std::uint8_t* buffer, int length) = 0;
    virtual int Flush() = 0;
    virtual int GetSize() = 0;
    virtual int GetPageSize() = 0;
};

// A token image in memory.
class TokenMem : public IMemDevice {
public:
    TokenMem(int size, int pageSize);
    int Read(std::uint32_t address, std::uint8_t* buffer, int length) override;
    int Write(std::uint32_t address, const std::uint8_t* buffer, int length) override;
    int Flush() override { return 0; }
    int GetSize() override { return size_; }
    int GetPageSize() override { return pageSize_; }
    // The end of the highest write: how much of the buffer forms the image.
    int GetUsedSize() const { return usedSize_; }
    const kesto::Binary& GetBytes() const { return bytes_; }

private:
    int size_;
    int pageSize_;
    int usedSize_ = 0;
    kesto::Binary bytes_;
};

// Pages of the inner device with a CRC-16/MODBUS in their last two bytes (low
// byte first); callers see only the data bytes. The inner device must outlive it.
class CrcToken : public IMemDevice {
public:
    explicit CrcToken(IMemDevice& inner) : inner_(inner) {}
    int Read(std::uint32_t address, std::uint8_t* buffer, int length) override;
    int Write(std::uint32_t address, const std::uint8_t* buffer, int length) override;
    int Flush() override { return inner_.Flush(); }
    int GetSize() override;
    int GetPageSize() override;
    int Format(std::uint8_t fill);
    static std::uint16_t Crc16(const std::uint8_t* data, int length);

private:
    IMemDevice& inner_;
};

// The whole inner device cached line by line: lines load on first use, writes
// stay in the cache until Flush, which writes each dirty line with a read-back
// check (up to 11 tries). A line whose CRC fails twice reads as zeros.
class CachedToken : public IMemDevice {
public:
    static constexpr int kFlushAttempts = 11;

    explicit CachedToken(IMemDevice& inner);
    CachedToken(IMemDevice& inner, int lineSize);
    int Read(std::uint32_t address, std::uint8_t* buffer, int length) override;
    int Write(std::uint32_t address, const std::uint8_t* buffer, int length) override;
    int Flush() override;
    int GetSize() override { return inner_.GetSize(); }
    int GetPageSize() override { return lineSize_; }
    // A line whose CRC stays wrong is read as zeros and counted, not logged:
    // the image may come from anybody, and its reader reports it once.
    int ReadCacheLine(std::uint32_t address);
    int FlushCacheLine(int line);
    int GetWrongCrcLineCount() const { return wrongCrcLines_; }

private:
    static constexpr std::uint8_t kLoaded = 1;
    static constexpr std::uint8_t kDirty = 2;

    int size_;
    int lineSize_;
    kesto::Binary flags_;
    kesto::Binary cache_;
    IMemDevice& inner_;
    int wrongCrcLines_ = 0;
};

}  // namespace korvan::token
