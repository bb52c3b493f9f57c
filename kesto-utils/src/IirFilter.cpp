/*
 * Runs a recursive filter one sample at a time over a ring of order_ + 1 internal states, which
 * the feedback and feed-forward sums share. InitializeFilter must come before the first Filter
 * call, since it loads the coefficients and fills the ring.
 */
#include "kesto-utils/IirFilter.h"

#include <cstddef>

#include "kesto-utils/Log.h"

namespace kesto {

IirFilter::IirFilter(int order) : order_(order) {}

void IirFilter::InitializeFilter(const std::vector<float>& a, const std::vector<float>& b, float initialValue)
{
    if (a.size() != static_cast<std::size_t>(order_)) {
        LOG(FATAL) << "Wrong number of coefficients a!";
        return;
    }
    if (b.size() != static_cast<std::size_t>(order_) + 1) {
        LOG(FATAL) << "Wrong number of coefficients b!";
        return;
    }
    a_ = a;
    b_ = b;
    index_ = 0;

    float denominator = 1.0F;
    for (float ak : a_) {
        denominator += ak;
    }
    // The settled state for a constant input: with a = {-1.5, 0.5625} the denominator is 0.0625,
    // so 3.7 puts 59.2 in each slot.
    const float w0 = initialValue / denominator;
    w_.assign(static_cast<std::size_t>(order_) + 1, w0);
}

float IirFilter::Filter(float x)
{
    const int ring = order_ + 1;
    const int i = index_;
    auto back = [i, ring](int k) { return static_cast<std::size_t>(((i - k) % ring + ring) % ring); };

    float& wi = w_.at(static_cast<std::size_t>(i));
    wi = x;
    for (int k = 1; k <= order_; ++k) {
        wi -= a_.at(static_cast<std::size_t>(k - 1)) * w_.at(back(k));
    }
    float y = 0.0F;
    for (int k = 0; k <= order_; ++k) {
        y += b_.at(static_cast<std::size_t>(k)) * w_.at(back(k));
    }
    index_ = (i + 1) % ring;
    return y;
}

}  // namespace kesto
