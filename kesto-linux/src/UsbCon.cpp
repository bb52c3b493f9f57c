#include "kesto-linux/UsbCon.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>

#include "kesto-utils/Log.h"

namespace kesto {

UsbCon::UsbCon(const Config& config) : path0_(config.detectionCounter0), path1_(config.detectionCounter1)
{
    LOG(TRACE) << "Construct";
}

void UsbCon::ResetDetection()
{
    connected_ = false;
    baseline0_ = ReadCounter(path0_);
    baseline1_ = ReadCounter(path1_);
}

bool UsbCon::IsConnected()
{
    if (connected_) {
        return true;
    }
    const std::int64_t now0 = ReadCounter(path0_);
    if (baseline0_ < now0) {
        connected_ = true;
    }
    const std::int64_t now1 = ReadCounter(path1_);
    bool result;
    if (baseline0_ < 0) {
        result = true;
    } else {
        result = connected_ || baseline1_ < 0 || baseline1_ < now1;
    }
    connected_ = result;
    return result;
}

std::int64_t UsbCon::ReadCounter(const std::string& path)
{
    std::ifstream file(path);
    if (!file.is_open()) {
        LOG(ERROR) << "Unable to open device: " << path;
        return -1;
    }
    std::string line;
    std::getline(file, line);
    std::size_t pos = 0;
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos])) != 0) {
        ++pos;
    }
    // The kernel's counters are unsigned 64-bit; a value beyond the signed range
    // would need 2^63 bytes of traffic and is treated like text without a number.
    std::uint64_t value = 0;
    const char* begin = line.data() + pos;
    const auto [end, error] = std::from_chars(begin, line.data() + line.size(), value);
    if (error != std::errc() || end == begin ||
        value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        LOG(ERROR) << "Unable to read a counter from " << path;
        return -1;
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace kesto
