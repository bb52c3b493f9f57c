/*
 * Checks the filter against values found without it: a settled constant, a double-precision run of
 * the difference equation, and small cases worked by hand. The death test expects a wrong count in
 * either coefficient vector to end the process.
 */
#include "kesto-utils/IirFilter.h"

#include <random>

#include <gtest/gtest.h>

namespace {

TEST(IirFilterTest, StartsSettledAtTheInitialValue)
{
    // b sums to 1 + a1 + a2, so the DC gain is 1.
    kesto::IirFilter filter(2);
    // Both 1 - 1.5 + 0.5625 and the sum of b are 0.0625, so 3.7 comes out from the first sample
    // on, with no transient.
    filter.InitializeFilter({-1.5F, 0.5625F}, {0.015625F, 0.03125F, 0.015625F}, 3.7F);
    for (int i = 0; i < 50; ++i) {
        EXPECT_NEAR(filter.Filter(3.7F), 3.7F, 1e-5F) << i;
    }
}

TEST(IirFilterTest, MatchesTheDifferenceEquation)
{
    const std::vector<float> a{-0.9F, 0.2F, -0.05F};
    const std::vector<float> b{0.1F, 0.3F, -0.2F, 0.15F};
    kesto::IirFilter filter(3);
    filter.InitializeFilter(a, b, 0.0F);

    // y[n] = sum b_k x[n-k] - sum a_k y[n-k], starting from rest.
    std::vector<double> x(40, 0.0);
    std::vector<double> y(40, 0.0);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> input(-5.0F, 5.0F);
    for (std::size_t n = 0; n < x.size(); ++n) {
        x[n] = input(random);
        double expected = 0.0;
        for (std::size_t k = 0; k < b.size() && k <= n; ++k) {
            expected += b[k] * x[n - k];
        }
        for (std::size_t k = 1; k <= a.size() && k <= n; ++k) {
            expected -= a[k - 1] * y[n - k];
        }
        y[n] = expected;
        EXPECT_NEAR(filter.Filter(static_cast<float>(x[n])), expected, 1e-4) << n;
    }
}

TEST(IirFilterTest, FirstOrderStepAndOrderZero)
{
    kesto::IirFilter smooth(1);
    smooth.InitializeFilter({-0.5F}, {0.5F, 0.0F}, 0.0F);
    // Here y[n] = 0.5 x[n] + 0.5 y[n-1], so a unit step from rest gives 0.5, then 0.5 + 0.25, then
    // 0.5 + 0.375.
    EXPECT_FLOAT_EQ(smooth.Filter(1.0F), 0.5F);
    EXPECT_FLOAT_EQ(smooth.Filter(1.0F), 0.75F);
    EXPECT_FLOAT_EQ(smooth.Filter(1.0F), 0.875F);

    kesto::IirFilter gain(0);
    // Order 0 has no feedback, so the initial value 1 has no influence and each sample is just
    // doubled.
    gain.InitializeFilter({}, {2.0F}, 1.0F);
    EXPECT_FLOAT_EQ(gain.Filter(3.0F), 6.0F);
    EXPECT_FLOAT_EQ(gain.Filter(-1.0F), -2.0F);
}

TEST(IirFilterDeathTest, WrongCoefficientCountsEndTheProgram)
{
    EXPECT_DEATH(kesto::IirFilter(2).InitializeFilter({1.0F}, {1.0F, 1.0F, 1.0F}, 0.0F), "");
    EXPECT_DEATH(kesto::IirFilter(2).InitializeFilter({1.0F, 1.0F}, {1.0F, 1.0F}, 0.0F), "");
}

}  // namespace
