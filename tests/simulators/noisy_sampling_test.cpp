// The worker side of noisy sampling that Python cannot reach: batch sizes, the input-distribution
// sampler's filters, one worker's detection and counts.
#include "simulators/noisy_sampling.hpp"

#include "backend/clifford/clifford_testing.hpp"
#include "backend/clifford/clifford2017_cpu.hpp"
#include "detector/ppnr_detector.hpp"
#include "simulators/svd_sampler.hpp"
#include "states/noisy_fock_state.hpp"
#include "states/state_vector.hpp"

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
using simulators::details::InputProvider;
using simulators::details::NoisySampler;
using simulators::details::NoisySamplerParameters;
using simulators::details::RunCounters;
using Provider = InputProvider<SVDSampler>;

constexpr std::int64_t kNoLimit = std::numeric_limits<std::uint32_t>::max();

FockState fs(std::vector<int> counts) { return FockState(counts); }

StateVectorDistribution distribution(const std::vector<std::pair<FockState, double>>& entries) {
  StateVectorDistribution d;
  for (const auto& [state, p] : entries) d[StateVector(state)] = p;
  return d;
}

struct RefillCase {
  const char* name;
  std::int64_t samples_left;
  std::int64_t shots_left;
  int workers;
  std::size_t size;
};

class RefillSize : public ::testing::TestWithParam<RefillCase> {};

TEST_P(RefillSize, IsWhatIsLeftPlusOnePerWorkerWithinTheCap) {
  const RefillCase& c = GetParam();
  EXPECT_EQ(simulators::details::refill_size(c.samples_left, c.shots_left, c.workers), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefillSize,
    ::testing::Values(RefillCase{"ten_left", 10, kNoLimit, 4, 14}, RefillCase{"as_many_as_workers", 4, kNoLimit, 4, 4},
                      RefillCase{"fewer_than_workers", 3, kNoLimit, 4, 4},
                      RefillCase{"shots_are_fewer", 100, 7, 4, 11},
                      RefillCase{"counters_below_zero", -5, 3, 4, 4},
                      RefillCase{"huge_limit_is_capped", kNoLimit, kNoLimit, 4, simulators::details::max_batch_size},
                      RefillCase{"more_workers_than_the_cap", kNoLimit, kNoLimit, 5000, 5000}),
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
  NoisySampler<Provider>& worker(const StateVectorDistribution& input, simulators::DetectorList detectors) {
    std::optional<int> none;
    provider_.emplace(SVDSampler(input, 0, 0, 10, none), &counters_);
    parameters_.heralds = &heralds_;
    parameters_.postselect = &postselect_;
    parameters_.unitary = &unitary_;
    parameters_.detectors_behaviour = simulators::combined_behaviour(detectors);
    parameters_.need_vector_translation = true;
    worker_.emplace(std::make_unique<EchoRunner>(), &*provider_, std::move(detectors), &parameters_);
    return *worker_;
  }

  RunCounters counters_;
  std::map<unsigned char, unsigned char> heralds_;
  PostSelect postselect_;
  ComplexMatrix unitary_ = ComplexMatrix::Identity(3, 3);
  NoisySamplerParameters parameters_;
  std::optional<Provider> provider_;
  std::optional<NoisySampler<Provider>> worker_;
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
  EXPECT_EQ(w.sample(), fs({1, 0, 1}));
  auto& vacuum = worker(distribution({{fs({0, 0, 0}), 1.0}}), {});
  EXPECT_EQ(vacuum.sample(), fs({0, 0, 0}));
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
  EXPECT_EQ(w.sample(), fs({0, 2}));
  EXPECT_EQ(w.detect_and_select(fs({0, 1, 1})), std::nullopt);
  EXPECT_EQ(w.rejected, 1u);
}

}  // namespace
