#pragma once

#include <array>

#include "kesto-utils/IirFilter.h"

namespace kesto {

// Stand-in until the battery charge estimation is built: holds the estimator's
// filter and its seven parameters at their defaults.
class ChargeEstimator {
public:
    static constexpr std::array<float, 7> kDefaultParameters = {0.13F, 70.0F, 70.0F, 1.6F, 10.0F, 8.3F, 6.7F};
    static constexpr int kFilterOrder = 2;

    ChargeEstimator() = default;
    const std::array<float, 7>& GetParameters() const { return parameters_; }
    int GetFilterOrder() const { return kFilterOrder; }

private:
    IirFilter filter_{kFilterOrder};
    std::array<float, 7> parameters_ = kDefaultParameters;
};

}  // namespace kesto
