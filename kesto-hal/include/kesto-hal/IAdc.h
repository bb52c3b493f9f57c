#pragma once

namespace kesto {

// One analog input channel yielding a raw converter count.
class IAdc {
public:
    virtual ~IAdc() = default;
    // Current raw count; -1 when it cannot be read.
    virtual int GetAdcValue() = 0;
    // Full-scale count of the 12-bit converter.
    virtual int GetMaxAdcValue() = 0;
};

}  // namespace kesto
