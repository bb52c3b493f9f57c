#pragma once

#include <string>

#include "kesto-hal/IAdc.h"

namespace kesto {

// A channel read from a Linux IIO raw-value file; every reading opens the file
// again so that the driver converts afresh.
class AdcIio : public IAdc {
public:
    explicit AdcIio(const std::string& path);

    int GetAdcValue() override;
    int GetMaxAdcValue() override;

private:
    std::string path_;
    int maxAdcValue_ = 4095;
};

}  // namespace kesto
