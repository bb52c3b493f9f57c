/*
 * Exchanges bytes with one I2C slave through a Linux character device. Open has to succeed before
 * Read or Write, which hand fd_ straight to the system calls and fail while it is -1. The
 * destructor closes whatever is still open.
 */
#include "kesto-hal/I2C.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kesto-utils/Log.h"

namespace kesto {

I2C::I2C(const std::string& device, uint8_t slaveAddress) : device_(device), slaveAddress_(slaveAddress) {}

I2C::~I2C()
{
    Close();
}

bool I2C::Open()
{
    if (fd_ >= 0) {
        return true;
    }
    if (device_.empty()) {
        LOG(ERROR) << "Unable to open device: \"" << device_ << "\"";
        return false;
    }
    fd_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        LOG(ERROR) << "Unable to open device: " << device_;
        return false;
    }
    // The address sticks to this descriptor, so later reads and writes carry none. If it is
    // refused, fd_ goes back to -1, because IsOpen judges by fd_ alone.
    if (::ioctl(fd_, I2C_SLAVE_FORCE, static_cast<unsigned long>(slaveAddress_)) < 0) {
        LOG(ERROR) << "Unable to set address: " << static_cast<int>(slaveAddress_) << " on device: " << device_;
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool I2C::IsOpen()
{
    return fd_ >= 0;
}

bool I2C::Close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return true;
}

std::optional<std::vector<uint8_t>> I2C::Read(size_t count) const
{
    std::vector<uint8_t> buffer(count, 0);
    const ssize_t got = ::read(fd_, buffer.data(), count);
    if (got < 0) {
        return std::nullopt;
    }
    // Asked for 4 bytes and given 2, the result holds 2; a read of 0 bytes yields an empty vector,
    // not nullopt.
    buffer.resize(static_cast<size_t>(got));
    return buffer;
}

bool I2C::Write(const std::vector<uint8_t>& bytes)
{
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    return written >= 0 && static_cast<size_t>(written) == bytes.size();
}

int I2C::GetFileDescriptor()
{
    return fd_;
}

}  // namespace kesto
