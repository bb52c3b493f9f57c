#pragma once

#include <string>

#include "kesto-hal/IComm.h"

namespace kesto {

// One slave device on a Linux i2c-dev character device, selected by a forced
// slave address (works even when a kernel driver has claimed the address).
class I2C : public II2C {
public:
    I2C(const std::string& device, uint8_t slaveAddress);
    ~I2C() override;
    I2C(const I2C&) = delete;
    I2C& operator=(const I2C&) = delete;

    bool Open() override;
    bool IsOpen() override;
    bool Close() override;
    // One read(2); the vector may hold fewer bytes than asked.
    std::optional<std::vector<uint8_t>> Read(size_t count) const override;
    // One write(2); true only when every byte was written.
    bool Write(const std::vector<uint8_t>& bytes) override;
    int GetFileDescriptor() override;

private:
    std::string device_;
    uint8_t slaveAddress_;
    int fd_ = -1;
};

}  // namespace kesto
