// The worker side of noisy sampling that Python cannot reach: how blocks of shots are assembled,
// the input-distribution sampler's filters, one worker's detection and counts.
#include "simulators/noisy_sampling.hpp"

#include "backend/clifford/clifford_testing.hpp"
#include "backend/clifford/clifford2017_cpu.hpp"
#include "detector/ppnr_detector.hpp"
#include "simulators/svd_sampler.hpp"
#include "states/noisy_fock_state.hpp"
#include "states/state_vector.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace {

using simulators::SVDSampler;
using simulators::details::NoisySampler;
using simulators::details::NoisySamplerParameters;

FockState fs(std::vector<int> counts) { return FockState(counts); }

StateVectorDistribution distribution(const std::vector<std::pair<FockState, double>>& entries) {
  StateVectorDistribution d;
  for (const auto& [state, p] : entries) d[StateVector(state)] = p;
  return d;
}

// A block of `shots` shots (fewer than 10) whose outputs were kept at `kept_at` and rejected at
// `rejected_at`; each kept output is a one-mode state of 10 block + shot photons, so that the
// order shows.
simulators::details::BlockOutcome block(std::uint64_t index, std::uint32_t shots, std::vector<std::uint32_t> kept_at,
                                        std::vector<std::uint32_t> rejected_at = {}) {
  simulators::details::BlockOutcome b;
  b.index = index;
  const auto has = [](const std::vector<std::uint32_t>& shots_of, std::uint32_t j) {
    return std::find(shots_of.begin(), shots_of.end(), j) != shots_of.end();
  };
  for (std::uint32_t j = 0; j < shots; ++j) {
    if (has(kept_at, j))
      b.add_kept(fs({static_cast<int>(10 * index + j)}));
    else if (has(rejected_at, j))
      b.add_rejected();
    else
      b.add_lost();
  }
  return b;
}

// Adds `b` to `ledger` as a worker does, and returns the blocks the run looks to need beyond.
std::uint64_t add(simulators::details::BlockLedger& ledger, simulators::details::BlockOutcome b) {
  return ledger.add(b);
}

struct AssembleCase {
  const char* name;
  std::uint64_t max_samples;
  std::vector<int> kept;  // the photon counts of the states kept, in order
  std::uint64_t shots;
  std::uint64_t rejected;
};

class Assemble : public ::testing::TestWithParam<AssembleCase> {};

// Blocks finished out of order (as workers finish them) come together in block order, cut at
// the shot that keeps the last sample wanted.
TEST_P(Assemble, TakesTheBlocksInOrderUpToTheLastSampleWanted) {
  const AssembleCase& c = GetParam();
  blocks::BlockQueue queue(3);
  simulators::details::BlockLedger ledger(c.max_samples, 3, queue);
  add(ledger, block(2, 4, {0, 3}, {1}));
  add(ledger, block(0, 4, {1, 2}, {0, 3}));
  add(ledger, block(1, 4, {}, {2}));
  const auto run = ledger.finish();
  std::vector<int> kept;
  for (const FockState& s : run.kept) kept.push_back(s.n());
  EXPECT_EQ(kept, c.kept);
  EXPECT_EQ(run.shots, c.shots);
  EXPECT_EQ(run.rejected, c.rejected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Assemble,
    ::testing::Values(AssembleCase{"within_the_first_block", 1, {1}, 2, 1},
                      AssembleCase{"end_of_the_first_block", 2, {1, 2}, 3, 1},
                      AssembleCase{"across_an_empty_block", 3, {1, 2, 20}, 9, 3},
                      AssembleCase{"every_shot", 4, {1, 2, 20, 23}, 12, 4},
                      AssembleCase{"more_than_drawn", 100, {1, 2, 20, 23}, 12, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// After a stop some blocks were never drawn and some were cut short: the others stand, in order.
TEST(BlockLedger, AssemblesAroundBlocksNeverDrawn) {
  blocks::BlockQueue queue(3);
  simulators::details::BlockLedger ledger(100, 3, queue);
  add(ledger, block(2, 2, {1}, {0}));  // cut short after two shots
  add(ledger, block(0, 3, {0}, {2}));  // block 1 never drawn
  const auto run = ledger.finish();
  std::vector<int> kept;
  for (const FockState& s : run.kept) kept.push_back(s.n());
  EXPECT_EQ(kept, (std::vector<int>{0, 21}));
  EXPECT_EQ(run.shots, 5u);
  EXPECT_EQ(run.rejected, 2u);
}

TEST(ShotBlocks, CutTheShotLimitIntoBlocksOfOneLength) {
  const simulators::details::ShotBlocks shape{10, 4};
  EXPECT_EQ(shape.count(), 3u);
  EXPECT_EQ(shape.shots_in(0), 4u);
  EXPECT_EQ(shape.shots_in(2), 2u);  // the last one stops at the limit
}

// No block is needed after one that, with the blocks in before it, holds enough samples,
// whatever the blocks still missing keep; the blocks in order then tell where the run ends.
TEST(BlockLedger, EndsTheQueueOnceTheBlocksInHoldTheSamples) {
  blocks::BlockQueue queue(100);
  simulators::details::BlockLedger ledger(5, 100, queue);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.take());
  add(ledger, block(2, 4, {0, 1, 2}));
  EXPECT_TRUE(queue.needed(5));  // 3 of 5
  add(ledger, block(3, 4, {0, 1, 2, 3}));
  EXPECT_TRUE(queue.needed(3));  // 7 of 5 by block 3, before blocks 0 and 1 are in
  EXPECT_FALSE(queue.needed(4));
  EXPECT_FALSE(queue.take());
  EXPECT_EQ(add(ledger, block(4, 4, {0})), 0u);  // drawn meanwhile, beyond the end: dropped
  add(ledger, block(0, 2, {0, 1}));
  EXPECT_TRUE(queue.needed(3));
  EXPECT_EQ(add(ledger, block(1, 1, {0})), 0u);  // 2 + 1 + 3 >= 5 at block 2: nothing more is needed
  EXPECT_FALSE(queue.needed(3));
  const auto run = ledger.finish();
  std::vector<int> kept;
  for (const FockState& s : run.kept) kept.push_back(s.n());
  EXPECT_EQ(kept, (std::vector<int>{0, 1, 10, 20, 21}));
  EXPECT_EQ(run.shots, 2u + 1u + 2u);
  EXPECT_EQ(run.rejected, 0u);
}

// The orders in which the blocks of a long run that keeps nothing come in, and the most records
// the ledger may hold meanwhile: one per gap between the blocks in, never one per block.
struct ArrivalCase {
  const char* name;
  std::vector<std::uint64_t> (*order)(std::uint64_t count);
  std::size_t most_waiting;
};

class LedgerArrival : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(LedgerArrival, BlocksThatKeptNothingHoldNoRecordEach) {
  const ArrivalCase& c = GetParam();
  constexpr std::uint64_t kBlocks = 10'000;
  blocks::BlockQueue queue(kBlocks);
  simulators::details::BlockLedger ledger(10, kBlocks, queue);
  for (const std::uint64_t k : c.order(kBlocks)) {
    simulators::details::BlockOutcome b;
    b.restart(k, 64);
    for (int j = 0; j < 64; ++j) j % 2 ? b.add_rejected() : b.add_lost();
    ledger.add(b);
  }
  EXPECT_LE(ledger.most_waiting(), c.most_waiting);
  const auto run = ledger.finish();
  EXPECT_TRUE(run.kept.empty());
  EXPECT_EQ(run.shots, 64 * kBlocks);
  EXPECT_EQ(run.rejected, 32 * kBlocks);
}

std::vector<std::uint64_t> in_order(std::uint64_t count) {
  std::vector<std::uint64_t> order(count);
  for (std::uint64_t k = 0; k < count; ++k) order[k] = k;
  return order;
}
std::vector<std::uint64_t> reversed(std::uint64_t count) {
  auto order = in_order(count);
  std::reverse(order.begin(), order.end());
  return order;
}
// Every 100th block, block 0 first, comes in 50 blocks late, as when a worker stalls.
std::vector<std::uint64_t> stalled(std::uint64_t count) {
  std::vector<std::uint64_t> order, late;
  for (std::uint64_t k = 0; k < count; ++k) {
    (k % 100 == 0 ? late : order).push_back(k);
    if (k % 100 == 50 && !late.empty()) {
      order.push_back(late.front());
      late.erase(late.begin());
    }
  }
  order.insert(order.end(), late.begin(), late.end());
  return order;
}

INSTANTIATE_TEST_SUITE_P(Orders, LedgerArrival,
                         ::testing::Values(ArrivalCase{"in_order", in_order, 0}, ArrivalCase{"reversed", reversed, 1},
                                           ArrivalCase{"stalled", stalled, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AheadCase {
  const char* name;
  std::vector<std::vector<std::uint32_t>> kept_at;  // per block, in block order, of 4 shots each
  std::uint64_t ahead;                              // after the last of them
};

class LedgerAhead : public ::testing::TestWithParam<AheadCase> {};

// What the blocks in so far tell of the blocks still needed, out of 1000, for 20 samples.
TEST_P(LedgerAhead, FollowsTheOutputsKeptPerBlock) {
  const AheadCase& c = GetParam();
  blocks::BlockQueue queue(1000);
  simulators::details::BlockLedger ledger(20, 1000, queue);
  std::uint64_t ahead = 0;
  for (std::uint64_t k = 0; k < c.kept_at.size(); ++k) {
    simulators::details::BlockOutcome b;
    b.restart(k, 4);
    for (std::uint32_t j = 0; j < 4; ++j) {
      const auto& at = c.kept_at[k];
      std::find(at.begin(), at.end(), j) != at.end() ? b.add_kept(fs({1})) : b.add_lost();
    }
    ahead = ledger.add(b);
  }
  EXPECT_EQ(ahead, c.ahead);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerAhead,
    ::testing::Values(AheadCase{"nothing_kept_yet", {{}, {}}, 998},
                      AheadCase{"one_in_four", {{0}, {}, {}, {}}, 76},       // 20 samples at 1 per 4 blocks: 80
                      AheadCase{"two_per_block", {{0, 1}, {2, 3}}, 8},       // 10 blocks in all
                      AheadCase{"samples_complete", {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SVDSampler, DropsEntriesShortOfPhotonsAndTooUnlikely) {
  // Threshold 0.5 / 100: the vacuum leaves the mass, the 0.00390625 entry is dropped silently.
  const auto input = distribution({{fs({2, 0}), 0.5}, {fs({1, 1}), 0.00390625}, {fs({0, 0}), 0.49609375}});
  std::optional<int> max_shots = 1000;
  const SVDSampler sampler(input, 1, 0, 100, max_shots);
  EXPECT_EQ(sampler.physical_perf(), 0.50390625);
  ASSERT_EQ(sampler.distribution().size(), 1u);
  EXPECT_EQ(sampler.distribution().begin()->first, StateVector(fs({2, 0})));
  EXPECT_EQ(sampler.distribution().begin()->second, 1.0);
  EXPECT_EQ(max_shots, 1000);  // a minimum of one photon leaves the limit alone
  EXPECT_EQ(sampler.mode_count(), 2);
}

TEST(SVDSampler, ScalesTheShotLimitToShotsWithPhotons) {
  const auto input = distribution({{fs({2, 0}), 0.5}, {fs({1, 0}), 0.25}, {fs({0, 0}), 0.25}});
  std::optional<int> max_shots = 1000;
  const SVDSampler sampler(input, 1, 1, 1'000'000, max_shots);  // the herald's photon counts too
  EXPECT_EQ(sampler.physical_perf(), 0.5);
  EXPECT_EQ(max_shots, 666);  // trunc(1000 * 0.5 / 0.75)
  std::optional<int> unlimited;
  SVDSampler(input, 2, 0, 1'000'000, unlimited);
  EXPECT_FALSE(unlimited.has_value());
}

TEST(SVDSampler, SaysWhenNothingCanBeDrawn) {
  std::optional<int> none;
  const SVDSampler empty(StateVectorDistribution{}, 0, 0, 10, none);
  EXPECT_FALSE(empty.drawable());
  EXPECT_EQ(empty.mode_count(), -1);
  EXPECT_THROW_MSG(empty.check_drawable(), std::runtime_error, "Unable to sample from empty distribution");
  const SVDSampler short_of_photons(distribution({{fs({1, 0}), 1.0}}), 2, 0, 10, none);
  EXPECT_EQ(short_of_photons.physical_perf(), 0.0);
  EXPECT_THROW_MSG(short_of_photons.check_drawable(), std::runtime_error, "Unable to sample from empty distribution");
  const SVDSampler weightless(distribution({{fs({1, 0}), 0.0}, {fs({0, 1}), 0.0}}), 0, 0, 10, none);
  EXPECT_THROW_MSG(weightless.check_drawable(), std::runtime_error,
                   "Unable to sample from an input distribution whose probabilities sum to 0");
  // An empty input with a scaled shot limit has no vacuum to look up.
  std::optional<int> shots = 10;
  EXPECT_FALSE(SVDSampler(StateVectorDistribution{}, 2, 0, 10, shots).drawable());
  EXPECT_EQ(shots, 10);
}

TEST(SVDSampler, SeparatesNoisyDrawsIntoTheirGroups) {
  StateVectorDistribution input;
  input[StateVector(NoisyFockState(fs({2, 1}), std::vector<unsigned char>{0, 3, 0}, false))] = 1.0;
  std::optional<int> none;
  const SVDSampler sampler(input, 0, 0, 10, none);
  const auto drawn = sampler.generate_separated_samples(3);
  ASSERT_EQ(drawn.size(), 3u);
  for (const auto& groups : drawn) EXPECT_EQ(groups, (std::vector<FockState>{fs({1, 1}), fs({1, 0})}));
}

// A runner that returns its input group as it is: the identity interferometer, without draws.
struct EchoRunner : Backend::ICliffordRunner {
  FockState sample() override { return input; }
  void setUnitaryMatrix(const ComplexMatrix&, const FockState& state) override { input = state; }
  void setPreparedMatrix(const ComplexMatrix&) override {}
  FockState input;
};

// One worker over an input distribution, with the settings of a run.
class OneWorker : public ::testing::Test {
 protected:
  // The worker, and the one input it gets: a draw of `input`.
  NoisySampler& worker(const StateVectorDistribution& input, simulators::DetectorList detectors) {
    std::optional<int> none;
    const SVDSampler sampler(input, 0, 0, 10, none);
    input_ = simulators::details::draw_inputs(sampler, 1).front();
    parameters_.heralds = &heralds_;
    parameters_.postselect = &postselect_;
    parameters_.unitary = &unitary_;
    parameters_.detectors_behaviour = simulators::combined_behaviour(detectors);
    parameters_.need_vector_translation = true;
    worker_.emplace(std::make_unique<EchoRunner>(), sampler.mode_count(), std::move(detectors), &parameters_);
    return *worker_;
  }

  simulators::details::SeparatedInput input_;
  std::map<unsigned char, unsigned char> heralds_;
  PostSelect postselect_;
  ComplexMatrix unitary_ = ComplexMatrix::Identity(3, 3);
  NoisySamplerParameters parameters_;
  std::optional<NoisySampler> worker_;
};

simulators::DetectorList threshold_detectors(int m) {
  simulators::DetectorList list;
  for (int i = 0; i < m; ++i) list.push_back(std::make_unique<Detector::PPNRDetector>(0, 1, 1.0, "T"));
  return list;
}

TEST_F(OneWorker, GroupsAreMergedAndTheVacuumIsASample) {
  StateVectorDistribution input;
  input[StateVector(NoisyFockState(fs({1, 0, 1}), std::vector<unsigned char>{1, 2}, false))] = 1.0;
  parameters_.need_vector_translation = false;
  auto& w = worker(input, {});
  EXPECT_EQ(w.sample(input_), fs({1, 0, 1}));
  auto& vacuum = worker(distribution({{fs({0, 0, 0}), 1.0}}), {});
  EXPECT_EQ(vacuum.sample(input_), fs({0, 0, 0}));
  EXPECT_EQ(vacuum.shots, 1u);
}

TEST_F(OneWorker, LossesAndRejectionsAreCountedApart) {
  heralds_ = {{0, 2}};
  auto& w = worker(distribution({{fs({1, 1, 0}), 1.0}}), threshold_detectors(3));
  parameters_.min_photons = 2;
  // Detection gives (1, 1, 0): two clicks meet the minimum, the exact test rejects.
  EXPECT_EQ(w.detect_and_select(fs({1, 1, 0})), std::nullopt);
  EXPECT_EQ(w.rejected, 1u);
  // One click: short of the minimum, a physical loss.
  EXPECT_EQ(w.detect_and_select(fs({3, 0, 0})), std::nullopt);
  EXPECT_EQ(w.rejected, 1u);
}

TEST_F(OneWorker, AHeraldMissedAtDetectionIsALossWhateverTheMinimum) {
  heralds_ = {{0, 0}};
  auto& w = worker(distribution({{fs({1, 1, 0}), 1.0}}), threshold_detectors(3));
  parameters_.min_photons = -5;  // a negative filter is stored as it is
  EXPECT_EQ(w.detect_and_select(fs({1, 1, 0})), std::nullopt);
  EXPECT_EQ(w.rejected, 0u);
  EXPECT_EQ(w.detect_and_select(fs({0, 2, 0})), fs({0, 1, 0}));
}

TEST_F(OneWorker, HeraldedModesCanBeLeftOut) {
  heralds_ = {{1, 1}};
  parameters_.keep_heralds = false;
  postselect_ = PostSelect("[2] == 2");
  auto& w = worker(distribution({{fs({0, 1, 2}), 1.0}}), {});
  EXPECT_EQ(w.sample(input_), fs({0, 2}));
  EXPECT_EQ(w.detect_and_select(fs({0, 1, 1})), std::nullopt);
  EXPECT_EQ(w.rejected, 1u);
}

}  // namespace
