// Noisy sampling runs on worker threads: failing workers and callbacks, stops and joins, the
// progress reports and the configuration of the workers. The suites named *Threaded* start
// threads and belong in the ThreadSanitizer run.
#include "simulators/sampling_simulator.hpp"

#include "backend/clifford/clifford_testing.hpp"
#include "detector/ppnr_detector.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/rng.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

namespace {

using simulators::DetectorList;
using simulators::SamplingSimulator;

// A probabilistic detector that fails from its `fail_after`-th draw on, counted over all its clones.
class FailingDetector : public Detector::ADetector {
 public:
  explicit FailingDetector(int fail_after)
      : ADetector(3, "failing"), draws_(std::make_shared<std::atomic<int>>(0)), fail_after_(fail_after) {}

  bool is_deterministic(int) const override { return false; }
  int sample(int n) const override {
    if (draws_->fetch_add(1) >= fail_after_) throw std::runtime_error("detector failed");
    return n;
  }
  void accept(Detector::IDetectorVisitor&) const override {}
  double efficiency() const override { return 0.5; }
  std::unique_ptr<ADetector> clone() const override { return std::make_unique<FailingDetector>(*this); }
  std::vector<double> _inner_detect(int n) const override {
    std::vector<double> p(static_cast<std::size_t>(n) + 1, 0.0);
    p.back() = 1.0;
    return p;
  }

 private:
  std::shared_ptr<std::atomic<int>> draws_;
  int fail_after_;
};

DetectorList failing_detectors(int m, int fail_after) {
  DetectorList list;
  for (int i = 0; i < m; ++i) list.push_back(std::make_unique<FailingDetector>(fail_after));
  return list;
}

DetectorList lossy_detectors(int m, double efficiency) {
  DetectorList list;
  for (int i = 0; i < m; ++i) list.push_back(std::make_unique<Detector::PPNRDetector>(0, 0, efficiency, "L"));
  return list;
}

const Source kNoisySource(0.9, 0.05, 0.8, 0.1, false);

class SamplingSimulatorThreaded : public RestoresConfig<> {
 protected:
  void SetUp() override {
    config.compute_max_thread_count = 4;
    backend_->setUnitary(clifford_testing::haar(4));
  }
  void TearDown() override {
    InterruptSignalHandler::interrupted.store(false);
    RestoresConfig<>::TearDown();
  }
  // Records every progress report.
  SamplingSimulator::progress_function_t recorder(bool cancel = false) {
    return [this, cancel](double fraction, const std::string& text) {
      EXPECT_EQ(std::this_thread::get_id(), caller_);  // only the calling thread reports
      EXPECT_EQ(text, "Sampling...");
      fractions.push_back(fraction);
      return cancel;
    };
  }

  std::shared_ptr<Backend::Clifford2017> backend_ = std::make_shared<Backend::Clifford2017>();
  SamplingSimulator sim_{backend_};
  FockState input_ = FockState(std::vector<int>{1, 1, 1, 0});
  std::vector<double> fractions;
  std::thread::id caller_ = std::this_thread::get_id();
};

TEST_F(SamplingSimulatorThreaded, AFailingWorkerWithACallbackReturnsItsErrorWithoutWaitingForTheInterval) {
  sim_.set_detectors(failing_detectors(4, 0));
  sim_.progress_callback = recorder();
  sim_.callback_interval = 3'600'000;  // an hour: the run must end when the workers do
  EXPECT_THROW_MSG(sim_.samples(kNoisySource, input_, 100'000'000, std::nullopt), std::runtime_error,
                   "detector failed");
  EXPECT_EQ(fractions, std::vector<double>{0.0});  // no final report after a failure
}

TEST_F(SamplingSimulatorThreaded, OneWorkerFailingLateStopsTheOthersAndIsReported) {
  sim_.set_detectors(failing_detectors(4, 4 * 5000));  // some draws succeed first, on every worker
  EXPECT_THROW_MSG(sim_.samples(kNoisySource, input_, 100'000'000, std::nullopt), std::runtime_error,
                   "detector failed");
  // The simulator is whole after the failure.
  sim_.set_detectors(lossy_detectors(4, 0.9));
  EXPECT_EQ(sim_.samples(kNoisySource, input_, 500, std::nullopt).size(), 500u);
}

TEST_F(SamplingSimulatorThreaded, AFailingCallbackStopsAndJoinsTheWorkers) {
  sim_.heralds = {{3, 0}};
  int calls = 0;
  sim_.progress_callback = [&calls](double, const std::string&) -> bool {
    if (++calls == 2) throw std::invalid_argument("callback failed");
    return false;
  };
  sim_.callback_interval = 1;
  EXPECT_THROW_MSG(sim_.samples(kNoisySource, input_, 100'000'000, std::nullopt), std::invalid_argument,
                   "callback failed");
}

TEST_F(SamplingSimulatorThreaded, ProgressStaysWithinZeroAndOneAndEndsAtOne) {
  sim_.set_detectors(lossy_detectors(4, 0.8));
  sim_.heralds = {{3, 0}};
  sim_.postselect = PostSelect("[0,1] > 0");
  sim_.min_photons_filter = 1;
  sim_.progress_callback = recorder();
  sim_.callback_interval = 0;  // reports without pause, while the counters go below zero
  const auto out = sim_.samples(kNoisySource, input_, 20'000, 30'000);
  ASSERT_GE(fractions.size(), 2u);
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  for (double f : fractions) {
    EXPECT_GE(f, 0.0);
    EXPECT_LE(f, 1.0);
  }
  EXPECT_LE(out.size(), 20'000u);
  for (const FockState& s : out) {
    EXPECT_EQ(s[3], 0);
    EXPECT_GT(s[0] + s[1], 0);
  }
}

// Three or more photons: the stop reaches draws inside their sub-permanent passes too.
TEST_F(SamplingSimulatorThreaded, ACancellingCallbackKeepsWhatWasDrawnAndStopsItsRunOnly) {
  sim_.heralds = {{3, 0}};
  sim_.progress_callback = recorder(true);
  sim_.callback_interval = 50;  // long enough for draws under a sanitizer too
  const auto out = sim_.samples(kNoisySource, input_, 100'000'000, std::nullopt);
  EXPECT_GT(out.size(), 0u);
  EXPECT_LT(out.size(), 100'000'000u);
  EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
  ASSERT_EQ(fractions.size(), 3u);  // the start, the cancelling report, the end
  EXPECT_DOUBLE_EQ(fractions.back(), static_cast<double>(out.size()) / 100'000'000);
  for (const FockState& s : out) EXPECT_EQ(s[3], 0);
}

TEST_F(SamplingSimulatorThreaded, EveryShotOfTheLimitIsSpentOnce) {
  config.compute_max_thread_count = 8;
  sim_.heralds = {{3, 0}};  // perfect detection: every shot is kept or rejected
  StateVectorDistribution input;
  input[StateVector(input_)] = 1.0;
  const auto out = sim_.samples(input, 2'000'000'000, 5000);
  EXPECT_EQ(sim_.get_physical_perf(), 1.0);
  EXPECT_NEAR(static_cast<double>(out.size()) / sim_.get_logical_perf(), 5000.0, 1e-6);
}

// The same seed gives the same samples in the same order, and the same figures, whatever the
// worker count; either limit may end the run.
TEST_F(SamplingSimulatorThreaded, TheSeedFixesTheRunOnAnyNumberOfWorkers) {
  sim_.set_detectors(lossy_detectors(4, 0.7));
  sim_.heralds = {{3, 0}};
  for (const auto& [max_samples, max_shots] : {std::pair<int, std::optional<int>>{3000, std::nullopt}, {100'000, 2500}}) {
    std::vector<FockState> first;
    double physical = 0, logical = 0;
    for (unsigned threads : {1u, 3u, 8u}) {
      config.compute_max_thread_count = threads;
      RNG::set_seed(42);
      const auto out = sim_.samples(kNoisySource, input_, max_samples, max_shots);
      if (threads == 1) {
        first = out;
        physical = sim_.get_physical_perf();
        logical = sim_.get_logical_perf();
        continue;
      }
      EXPECT_EQ(out, first) << threads << " workers";
      EXPECT_EQ(sim_.get_physical_perf(), physical);
      EXPECT_EQ(sim_.get_logical_perf(), logical);
    }
    if (!max_shots) {
      EXPECT_EQ(first.size(), 3000u);
    }
  }
}

// A run whose samples fit one small block draws its first block on the calling thread, and the
// blocks that it needs beyond it on workers: the first samples of the same seed's larger run, with
// the calling thread's generator left as a run on workers leaves it. Five samples fit the first
// block; sixty, with its losses and herald, need more.
TEST_F(SamplingSimulatorThreaded, ASmallRunDrawsWhatARunOnWorkersDraws) {
  sim_.set_detectors(lossy_detectors(4, 0.7));
  sim_.heralds = {{3, 0}};
  for (const std::size_t few : {5u, 60u}) {
    RNG::set_seed(42);
    const auto small = sim_.samples(kNoisySource, input_, static_cast<int>(few), std::nullopt);
    const auto after_small = RNG::rng();
    RNG::set_seed(42);
    const auto large = sim_.samples(kNoisySource, input_, 3000, std::nullopt);
    ASSERT_EQ(small.size(), few);
    EXPECT_EQ(small, std::vector<FockState>(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(few)));
    EXPECT_EQ(RNG::rng(), after_small) << few;
  }
}

// What a noisy run starts and holds, by what its work needs: one worker per block that the
// samples need at the least, more only once finished blocks show that more are needed; none where
// the calling thread's first small block holds them all; the blocks of a long run that keeps
// nothing fold into counts as they finish.
struct FootprintCase {
  const char* name;
  int max_samples;
  std::optional<int> max_shots;
  const char* postselect;
  std::size_t fewest_workers;  // started, of 8 allowed
  std::size_t most_workers;
  std::size_t most_waiting;
};

class SamplingFootprintThreaded : public RestoresConfig<::testing::TestWithParam<FootprintCase>> {};

TEST_P(SamplingFootprintThreaded, WorkersAndHeldBlocksFollowTheWork) {
  const FootprintCase& c = GetParam();
  config.compute_max_thread_count = 8;
  auto backend = std::make_shared<Backend::Clifford2017>();
  backend->setUnitary(clifford_testing::haar(4));
  SamplingSimulator sim(backend);
  sim.postselect = PostSelect(c.postselect);
  // No multi-photon emission: at most three photons, and every output kept without a selection.
  const Source source(0.9, 0.0, 0.8, 0.1, false);
  const auto out = sim.samples(source, FockState(std::vector<int>{1, 1, 1, 0}), c.max_samples, c.max_shots);
  EXPECT_GE(sim.last_run_footprint().workers, c.fewest_workers);
  EXPECT_LE(sim.last_run_footprint().workers, c.most_workers);
  EXPECT_LE(sim.last_run_footprint().most_waiting, c.most_waiting);
  if (sim.postselect.empty()) {
    EXPECT_EQ(out.size(), static_cast<std::size_t>(c.max_samples));
  } else {
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(sim.get_physical_perf(), 1.0);  // no photon minimum, perfect detection: no loss
    EXPECT_EQ(sim.get_logical_perf(), 0.0);   // every shot of the limit rejected
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplingFootprintThreaded,
    ::testing::Values(FootprintCase{"three_samples_in_one_block", 3, std::nullopt, "", 0, 0, 0},
                      // A block kept ahead of block 0 waits for it, but two are enough.
                      FootprintCase{"a_hundred_samples_in_two_blocks", 100, std::nullopt, "", 2, 2, 2},
                      // 1024 blocks of 64 shots, none kept: the calling thread draws the first block,
                      // then workers the rest (as many as start before the last block is drawn), and a
                      // record per gap that a worker leaves.
                      FootprintCase{"nothing_kept_in_a_thousand_blocks", 10, 1 << 16, "[0] == 3 & [1] == 3", 2, 8, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SamplingSimulator, RefusesNoBackend) {
  EXPECT_THROW_MSG(SamplingSimulator(nullptr), std::invalid_argument, "A simulator needs a backend, got none");
}

TEST(SamplingSimulator, CombinesTheDetectorBehaviours) {
  SamplingSimulator sim(std::make_shared<Backend::Clifford2017>());
  EXPECT_TRUE(sim.is_perfect());
  DetectorList mixed;
  mixed.push_back(std::make_unique<Detector::PPNRDetector>(0, 1, 1.0, "T"));
  mixed.push_back(std::make_unique<Detector::PPNRDetector>(0, 0, 1.0, "P"));
  sim.set_detectors(std::move(mixed));
  EXPECT_EQ(sim.detectors_behaviour(), 2);
  EXPECT_TRUE(sim.need_vector_translation());
  sim.set_detectors(lossy_detectors(2, 0.5));
  EXPECT_EQ(sim.detectors_behaviour(), 3);
  sim.set_detectors({});
  sim.heralds = {{0, 1}, {2, 2}};
  sim.min_photons_filter = 1;
  EXPECT_EQ(sim.get_min_photons_with_heralds(), 4);
  EXPECT_FALSE(sim.is_perfect());
}

class SamplingSimulatorConfig : public RestoresConfig<> {};

TEST_F(SamplingSimulatorConfig, CopyHasAtLeastOneWorker) {
  SamplingSimulator sim(std::make_shared<Backend::Clifford2017>());
  config.compute_max_thread_count = 3;
  sim.getConfig();
  EXPECT_EQ(sim.config_copy().compute_max_thread_count, 3u);
  config.compute_max_thread_count = 0;
  sim.getConfig();
  EXPECT_GE(sim.config_copy().compute_max_thread_count, 1u);
}

}  // namespace
