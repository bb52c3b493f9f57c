#pragma once

#include <vector>

namespace kesto {

// Infinite-impulse-response filter of order N in direct form II on a ring of
// N+1 intermediate values, single precision throughout.
// Transfer function: (b0 + b1 z^-1 + ... + bN z^-N) / (1 + a1 z^-1 + ... + aN z^-N).
class IirFilter {
public:
    explicit IirFilter(int order);

    // a holds a1..aN (a0 is 1), b holds b0..bN. Wrong counts are a programming
    // error and end the program through a fatal log. The history starts at the
    // steady state of a constant input equal to initialValue.
    void InitializeFilter(const std::vector<float>& a, const std::vector<float>& b, float initialValue);

    // One filter step; InitializeFilter must have been called before.
    float Filter(float x);

private:
    int index_ = 0;
    int order_;
    std::vector<float> a_;
    std::vector<float> b_;
    std::vector<float> w_;
};

}  // namespace kesto
