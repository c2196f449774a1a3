/*
 * Checks Detector::binomial exactly against MathUtils::comb for every n ≤ 256 where comb fits in
 * 64 bits, and beyond that against a log-gamma formula to a relative tolerance of 1e-11.
 */
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

#include "detector/binomial.hpp"
#include "runtime/combinatorics.hpp"

using Detector::binomial;

namespace {

TEST(DetectorBinomial, EqualsTheExactValueWhereverItFits) {
  int exact = 0;
  for (int n = 0; n <= 256; ++n)
    for (int k = 0; k <= n; ++k) {
      std::int64_t value;
      try {
        // comb throws std::overflow_error where the result does not fit; those pairs are skipped,
        // and the rest must match binomial exactly after conversion to double.
        value = MathUtils::comb(static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(k));
      } catch (std::overflow_error const&) {
        continue;
      }
      ++exact;
      ASSERT_EQ(binomial(n, k), static_cast<double>(value)) << n << " " << k;
    }
  EXPECT_GT(exact, 2000);  // the check ran well past n = 62
  // k above n or below 0 gives 0, and C(0,0) is 1.
  EXPECT_EQ(binomial(5, 6), 0.0);
  EXPECT_EQ(binomial(5, -1), 0.0);
  EXPECT_EQ(binomial(0, 0), 1.0);
}

TEST(DetectorBinomial, BeyondSixtyFourBitsStaysCloseToTheGammaFunction) {
  for (int n : {67, 100, 200, 256})
    for (int k = 0; k <= n; ++k) {
      // ln C(n,k) = lnΓ(n+1) − lnΓ(k+1) − lnΓ(n−k+1), exponentiated.
      double const expected = std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0));
      EXPECT_NEAR(binomial(n, k), expected, 1e-11 * expected) << n << " " << k;
    }
  // C(100, 50) = 100891344545564193334812497256, far above 2^63.
  EXPECT_NEAR(binomial(100, 50), 1.00891344545564193334812497256e29, 1e15);
  EXPECT_THROW(MathUtils::comb(100, 50), std::overflow_error);
  // C(256,128) is about 5.8e75, well inside the double range.
  EXPECT_TRUE(std::isfinite(binomial(256, 128)));
}

}  // namespace
