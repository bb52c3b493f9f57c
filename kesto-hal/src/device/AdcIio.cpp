#include "kesto-hal/AdcIio.h"

#include <fstream>

#include "kesto-utils/Log.h"

namespace kesto {

AdcIio::AdcIio(const std::string& path) : path_(path)
{
    LOG(TRACE) << "Construct " << path_;
}

int AdcIio::GetAdcValue()
{
    std::ifstream file(path_);
    if (!file.is_open()) {
        LOG(ERROR) << "Unable to open device: " << path_;
        return -1;
    }
    int value = 0;
    // Text that is no number is a failed reading, not a count of zero.
    if (!(file >> value)) {
        LOG(ERROR) << "Unable to read a value from device: " << path_;
        return -1;
    }
    return value;
}

int AdcIio::GetMaxAdcValue()
{
    return maxAdcValue_;
}

}  // namespace kesto
