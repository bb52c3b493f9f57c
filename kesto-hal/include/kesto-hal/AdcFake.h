#pragma once

#include "kesto-hal/IAdc.h"

namespace kesto {

// A simulated channel with a fixed count.
class AdcFake : public IAdc {
public:
    explicit AdcFake(int value) : value_(value) {}

    int GetAdcValue() override { return value_; }
    int GetMaxAdcValue() override { return 4095; }

private:
    int value_;
};

}  // namespace kesto
