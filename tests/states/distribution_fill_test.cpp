// The grouped fill must give the very table that inserting the kept entries in order into a
// reserved table gives: same entries, same bucket count, same iteration order.
#include "states/distribution_fill.hpp"

#include "states/fs_array.hpp"
#include "states/same_table.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

/// The reference: every state above the threshold inserted in order into a table reserved for them.
template <typename Weight>
BasicStateDistribution in_order(const std::vector<Weight>& weights, double threshold, const FsArray& array) {
  std::size_t kept = 0;
  for (const Weight& w : weights) kept += distribution_fill::probability(w) > threshold;
  BasicStateDistribution d;
  d.reserve(kept);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double p = distribution_fill::probability(weights[i]);
    if (p > threshold) d[array[i]] += p;
  }
  return d;
}

template <typename Weight>
BasicStateDistribution filled(const std::vector<Weight>& weights, double threshold, const FsArray& array) {
  return threshold_distribution(weights, threshold, array.m(), array.n(),
                                distribution_fill::CodeBuffer{array.get_buffer(0), static_cast<std::size_t>(array.n())});
}

struct FillCase {
  std::string name;
  int m;
  int n;
  unsigned threads;
  double below;  // share of the weights set under the threshold
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class FillOrder : public RestoresConfig<::testing::TestWithParam<FillCase>> {};

// Probabilities over the states of an FsArray, some of them under the threshold or exactly on it.
TEST_P(FillOrder, MatchesInOrderInsertion) {
  const FillCase& c = GetParam();
  config.compute_max_thread_count = c.threads;
  const FsArray array(c.m, c.n);
  std::mt19937 gen(137);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> weights(array.count());
  for (double& w : weights) {
    const double r = u(gen);
    w = r < c.below ? (r < c.below / 2 ? 0.0 : 1e-16) : u(gen) * 1e-3;
  }
  expect_same_table(filled(weights, 1e-16, array), in_order(weights, 1e-16, array));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillOrder,
    ::testing::Values(FillCase{"InlineCodesEightThreads", 14, 7, 8, 0.1},  // 77520 states
                      FillCase{"HeapCodesThreeThreads", 11, 9, 3, 0.3},    // 92378 states of 9 photons
                      FillCase{"OneThread", 14, 7, 1, 0.1},
                      FillCase{"SmallVector", 5, 3, 8, 0.2},
                      FillCase{"NothingKept", 14, 7, 8, 1.0}),
    [](const auto& info) { return info.param.name; });

TEST(FillOrder, AmplitudesGiveTheirSquaredModulus) {
  const FsArray array(12, 8);  // 75582 states
  std::mt19937 gen(137);
  std::normal_distribution<double> normal(0.0, 1e-3);
  std::vector<std::complex<double>> amplitudes(array.count());
  for (auto& a : amplitudes) a = {normal(gen), normal(gen)};
  const BasicStateDistribution got = filled(amplitudes, 1e-16, array);
  expect_same_table(got, in_order(amplitudes, 1e-16, array));
  EXPECT_EQ(got.at(array[0]), std::norm(amplitudes[0]));
}

}  // namespace
