// The grouped fill must give the very table that inserting the kept entries in order into a
// reserved table gives: same entries, same bucket count, same iteration order.
#include "states/distribution_fill.hpp"

#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "states/fs_array.hpp"
#include "states/same_table.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <optional>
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

/// Probabilities over `count` states, a share `below` of them under the threshold 1e-16 or exactly on it.
std::vector<double> weights_with(std::size_t count, double below) {
  std::mt19937 gen(137);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> weights(count);
  for (double& w : weights) {
    const double r = u(gen);
    w = r < below ? (r < below / 2 ? 0.0 : 1e-16) : u(gen) * 1e-3;
  }
  return weights;
}

struct FillCase {
  std::string name;
  int m;
  int n;
  unsigned threads;
  double below;  // share of the weights set under the threshold
  bool linker_held = false;  // the node makers fill the ring before the first chunk is linked
  bool nodes_here = false;   // the nodes made on the calling thread, linked on a worker
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class FillOrder : public RestoresConfig<::testing::TestWithParam<FillCase>> {};

// Probabilities over the states of an FsArray, some of them under the threshold or exactly on it.
TEST_P(FillOrder, MatchesInOrderInsertion) {
  const FillCase& c = GetParam();
  config.compute_max_thread_count = c.threads;
  const FsArray array(c.m, c.n);
  const std::vector<double> weights = weights_with(array.count(), c.below);
  std::optional<distribution_fill::LinkerHold> hold;
  if (c.linker_held) hold.emplace(std::chrono::seconds(30));  // a fault, not a slow machine, runs out
  std::optional<distribution_fill::NodesHere> here;
  if (c.nodes_here) here.emplace();
  expect_same_table(filled(weights, 1e-16, array), in_order(weights, 1e-16, array));
  if (hold) {
    EXPECT_TRUE(hold->ring_was_full());  // the makers were a whole ring ahead
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillOrder,
    ::testing::Values(FillCase{"InlineCodesEightThreads", 14, 7, 8, 0.1},  // 77520 states
                      FillCase{"HeapCodesThreeThreads", 11, 9, 3, 0.3},    // 92378 states of 9 photons
                      FillCase{"OneThread", 14, 7, 1, 0.1},
                      FillCase{"SmallVector", 5, 3, 8, 0.2},
                      FillCase{"NothingKept", 14, 7, 8, 1.0},
                      // More chunks of 2^15 kept entries than the ring's 4 per thread: its slots
                      // are taken again, each once the chunk it held is linked.
                      FillCase{"RingReusedThreeThreads", 16, 8, 3, 0.1},  // 14 chunks, 12 slots
                      FillCase{"RingReusedHeapCodesFourThreads", 12, 11, 4, 0.1},  // 20 chunks, 16 slots
                      // The node makers a whole ring ahead of the linking thread: a slot is taken
                      // again only once the chunk that it holds is linked.
                      FillCase{"RingFullAheadOfTheLinkerThreeThreads", 16, 8, 3, 0.1, true},
                      FillCase{"RingFullAheadOfTheLinkerFourThreads", 12, 11, 4, 0.1, true},
                      // The nodes made on the calling thread, which the memory that a run leaves
                      // would not hold made on workers, and linked on a worker meanwhile.
                      FillCase{"NodesHereEightThreads", 14, 7, 8, 0.1, false, true},
                      FillCase{"NodesHereOneThread", 14, 7, 1, 0.1, false, true},
                      FillCase{"NodesHereRingReusedHeapCodesFourThreads", 12, 11, 4, 0.1, false, true},
                      FillCase{"NodesHereRingFullAheadOfTheLinkerThreeThreads", 16, 8, 3, 0.1, true, true}),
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

struct StartCase {
  std::string name;
  unsigned threads;
  double below;
  int rounds;  // of refusing every start in turn
  bool nodes_here = false;  // the nodes made on the calling thread, linked on a worker
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class FillThreadStart : public RestoresConfig<::testing::TestWithParam<StartCase>> {};

// Every thread start of a fill refused in turn: the fill does without that thread and gives the
// same table; no stage is left waiting for one that stopped.
TEST_P(FillThreadStart, ARefusedStartGivesTheSameTable) {
  const StartCase& c = GetParam();
  config.compute_max_thread_count = c.threads;
  const FsArray array(14, 7);  // 77520 states
  const std::vector<double> weights = weights_with(array.count(), c.below);
  const BasicStateDistribution want = in_order(weights, 1e-16, array);
  std::optional<distribution_fill::NodesHere> here;
  if (c.nodes_here) here.emplace();
  int done_without = 0;
  for (int round = 0; round < c.rounds; ++round) {
    for (std::size_t k = 0;; ++k) {
      SCOPED_TRACE(::testing::Message() << "start " << k << " refused");
      const ThreadStartFailure failure(k);
      expect_same_table(filled(weights, 1e-16, array), want);
      if (!failure.happened()) break;  // past the fill's last start
      ++done_without;
    }
  }
  EXPECT_GT(done_without, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillThreadStart,
    // With few entries kept, the order is often written before the node makers are under way,
    // its worker then leaving them the nodes: rounds make that likely at some refused start.
    ::testing::Values(StartCase{"FewKeptEightThreads", 8, 0.999, 20}, StartCase{"ManyKeptFourThreads", 4, 0.1, 1},
                      StartCase{"NodesHereFewKeptEightThreads", 8, 0.999, 20, true},
                      StartCase{"NodesHereManyKeptFourThreads", 4, 0.1, 1, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
