// Steps of the strong simulator that Python cannot reach one by one: the mask decision, the
// herald mask, the detector lists, the detector simulation, and how often the backend runs.
#include "simulators/strong_simulator.hpp"

#include "backend/slos/slos_testing.hpp"
#include "backend/slos/slos_v3.hpp"
#include "detector/ppnr_detector.hpp"
#include "simulators/detector_list.hpp"

#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.hpp"

/// Reads and sets the simulator's run state.
struct StrongSimulatorInspector {
  // Each accessor reads a member of the simulator directly; the last two hand back references, so
  // a test can overwrite the probability threshold or the physical performance before a call and
  // read them back after it.
  static bool use_mask(const StrongSimulator& s) { return s.use_mask; }
  static const std::vector<int>& at_least_modes(const StrongSimulator& s) { return s.at_least_modes; }
  static const std::vector<int>& unmasked_herald_modes(const StrongSimulator& s) { return s.unmasked_herald_modes; }
  static int behaviour(const StrongSimulator& s) { return s.detectors_behaviour; }
  static double& probability_threshold(StrongSimulator& s) { return s.probability_threshold; }
  static double& physical_perf(StrongSimulator& s) { return s.physical_perf; }
};

namespace {

using Inspect = StrongSimulatorInspector;
using simulators::DetectorList;
using slos_testing::fs;

// A SLOS_V3 that records the inputs and masks it is given.
class RecordingBackend : public Backend::IProbBackend {
 public:
  void setUnitary(ComplexMatrix u) override { inner.setUnitary(std::move(u)); }
  // The input is stored before it is forwarded, one entry per call in call order with repeats
  // kept, so a test can count how many times the backend ran and on which states.
  void setInputState(const FockState& s) override {
    inputs.push_back(s);
    inner.setInputState(s);
  }
  // The copy goes into masks before the move, since the move would leave the parameter empty; an
  // empty optional is recorded too, so masks holds one entry per call.
  void setMask(std::optional<FsMask> mask) override {
    masks.push_back(mask);
    inner.setMask(std::move(mask));
  }
  std::vector<FockState> getFockSpace() override { return inner.getFockSpace(); }
  const std::vector<std::complex<double>>& getAmplitudes() override { return inner.getAmplitudes(); }
  std::vector<double> computeProbabilities() override { return inner.computeProbabilities(); }
  BasicStateDistribution computeProbabilityDistribution() override { return inner.computeProbabilityDistribution(); }

  // All computing is done by this backend; the recording members only watch the calls.
  Backend::SLOS_V3 inner;
  std::vector<FockState> inputs;
  std::vector<std::optional<FsMask>> masks;
};

// Detector factories; the behaviour cases below read a perfect list as 0 and a threshold list as
// 1, and lossy(0.9) detects one photon with probability 0.9, so the third argument acts as the
// detection chance.
std::unique_ptr<Detector::ADetector> perfect() { return std::make_unique<Detector::PPNRDetector>(0, 0, 1.0, "P"); }
std::unique_ptr<Detector::ADetector> threshold() { return std::make_unique<Detector::PPNRDetector>(0, 1, 1.0, "T"); }
std::unique_ptr<Detector::ADetector> saturating() { return std::make_unique<Detector::PPNRDetector>(0, 2, 1.0, "S"); }
std::unique_ptr<Detector::ADetector> lossy(double e) { return std::make_unique<Detector::PPNRDetector>(0, 0, e, "L"); }

// Takes plain function pointers, so a factory with an argument such as lossy needs a wrapper like
// lossy_half before it can be listed.
DetectorList list_of(std::vector<std::unique_ptr<Detector::ADetector>(*)()> makers) {
  DetectorList list;
  for (auto make : makers) list.push_back(make());
  return list;
}

// Returns the recording type rather than the interface, so a test keeps access to inputs and masks
// after the simulator has used the backend.
std::shared_ptr<RecordingBackend> backend_on(const ComplexMatrix& u) {
  auto backend = std::make_shared<RecordingBackend>();
  backend->setUnitary(u);
  return backend;
}

ComplexMatrix identity(int m) { return ComplexMatrix::Identity(m, m); }

StateVector sv(AnyFockState s) { return StateVector(std::move(s)); }

struct BehaviourCase {
  const char* name;
  std::vector<std::unique_ptr<Detector::ADetector> (*)()> detectors;
  int expected;
};

class CombinedBehaviour : public testing::TestWithParam<BehaviourCase> {};

TEST_P(CombinedBehaviour, FollowsTheMixOfDetectors) {
  EXPECT_EQ(simulators::combined_behaviour(list_of(GetParam().detectors)), GetParam().expected);
}

std::unique_ptr<Detector::ADetector> lossy_half() { return lossy(0.5); }

// Empty and all-perfect lists give 0, all-threshold gives 1, threshold mixed with perfect or with
// saturating gives 2, and one lossy detector gives 3 whether it stands first or last.
INSTANTIATE_TEST_SUITE_P(
    Lists, CombinedBehaviour,
    testing::Values(BehaviourCase{"empty", {}, 0}, BehaviourCase{"perfect", {perfect, perfect}, 0},
                    BehaviourCase{"threshold", {threshold, threshold}, 1},
                    BehaviourCase{"threshold_then_perfect", {threshold, perfect}, 2},
                    BehaviourCase{"saturating", {perfect, saturating, threshold}, 2},
                    BehaviourCase{"probabilistic_first", {lossy_half, perfect}, 3},
                    BehaviourCase{"probabilistic_last", {threshold, saturating, lossy_half}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty entry yields a detector with behaviour 0 named Perfect; a list whose second entry
// cannot be parsed throws even though its first entry is valid.
TEST(DetectorsFromSerial, AnEmptyEntryIsAPerfectDetector) {
  const DetectorList list = simulators::detectors_from_serial({""});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->behaviour(), 0);
  EXPECT_EQ(list[0]->get_name(), "Perfect");
  EXPECT_THROW_MSG(simulators::detectors_from_serial({"", "\xff"}), std::runtime_error,
                   "Could not parse serialized content");
}

TEST(StrongSimulator, RefusesNoBackend) {
  EXPECT_THROW_MSG(StrongSimulator(nullptr), std::invalid_argument, "A simulator needs a backend, got none");
}

TEST(InitUseMask, FollowsHeraldsDetectorsAndDifferentiatePerf) {
  StrongSimulator sim(backend_on(identity(2)));
  // No heralds are set, so no mask is chosen even though the call passes true.
  sim.init_use_mask(true);
  EXPECT_FALSE(Inspect::use_mask(sim));

  // A zero herald on a lossy detector is left free: no mask at all.
  DetectorList lossy_first;
  lossy_first.push_back(lossy(0.9));
  lossy_first.push_back(perfect());
  sim.set_detectors(std::move(lossy_first));
  sim.set_heralds({{0, 0}});
  sim.init_use_mask(false);
  EXPECT_FALSE(Inspect::use_mask(sim));
  // The zero herald on the lossy mode is recorded as left free, and nothing else asks for a mask.
  EXPECT_EQ(Inspect::unmasked_herald_modes(sim), std::vector<int>{0});

  // A photon herald on threshold detectors: a minimum count, unless differentiate_perf.
  sim.set_detectors(list_of({threshold, threshold}));
  sim.set_heralds({{0, 1}});
  sim.init_use_mask(false);
  EXPECT_TRUE(Inspect::use_mask(sim));
  EXPECT_EQ(Inspect::at_least_modes(sim), std::vector<int>{0});
  EXPECT_TRUE(Inspect::unmasked_herald_modes(sim).empty());
  // The flag is a plain member and only takes effect at the next init_use_mask call, which clears
  // the minimum-count modes.
  sim.differentiate_perf = true;
  sim.init_use_mask(false);
  EXPECT_FALSE(Inspect::use_mask(sim));
  EXPECT_TRUE(Inspect::at_least_modes(sim).empty());

  // Perfect detectors: the mask whatever differentiate_perf says.
  sim.set_detectors(list_of({perfect, perfect}));
  // differentiate_perf is still true here, yet perfect detectors bring the mask back with no
  // minimum-count modes.
  sim.init_use_mask(true);
  EXPECT_TRUE(Inspect::use_mask(sim));
  EXPECT_TRUE(Inspect::at_least_modes(sim).empty());
}

TEST(MakeMask, OneCharacterPerHeraldedMode) {
  StrongSimulator sim(backend_on(identity(3)));
  sim.set_heralds({{1, 1}});
  // Heralds alone give no mask: make_mask returns nothing until init_use_mask has decided that a
  // mask is used.
  EXPECT_FALSE(sim.make_mask(2, fs({1, 0, 1})).has_value());
  sim.init_use_mask(true);
  const std::optional<FsMask> mask = sim.make_mask(0, fs({1, 0, 1}));
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(mask->m, 3);
  EXPECT_EQ(mask->n, 2);  // n = 0 takes the state's photon count
  // The condition string holds one character per mode, with spaces on the modes that carry no
  // herald.
  EXPECT_EQ(mask->conditions, std::list<std::string>{" 1 "});

  sim.set_heralds({{1, 32}, {2, 33}});
  sim.init_use_mask(true);
  // Any herald above 32 photons makes make_mask throw, here the 33 on mode 2, while the call
  // itself asks about mode 1.
  EXPECT_THROW_MSG(sim.make_mask(1, fs({1, 0, 0})), std::invalid_argument,
                   "Cannot simulate an herald expecting more than 32 detected photons");
  sim.set_heralds({{1, 32}});
  sim.init_use_mask(true);
  // A herald of exactly 32 is accepted and gives a single non-space character on its mode.
  EXPECT_EQ(sim.make_mask(1, fs({1, 0, 0}))->conditions, std::list<std::string>{" P "});
}

TEST(ComputeSelectionN, CapsAtTheInputOnlyWithTheMask) {
  StrongSimulator sim(backend_on(identity(3)));
  sim.set_heralds({{0, 1}, {1, 1}});
  sim.init_use_mask(true);
  // With the mask in use, the result is 3, the first argument; the same call without the mask
  // gives 4.
  EXPECT_EQ(sim.compute_selection_n(3, 2), 3);
  sim.set_heralds({});
  sim.init_use_mask(true);
  sim.set_heralds({{0, 1}, {1, 1}});  // heralds without a new mask decision: no mask in use
  EXPECT_EQ(sim.compute_selection_n(3, 2), 4);
}

TEST(HeraldsCompatibleThreshold, ComparesOccupationOnly) {
  StrongSimulator sim(backend_on(identity(2)));
  // With no heralds any state is compatible.
  EXPECT_TRUE(sim.heralds_compatible_threshold(fs({3, 0})));
  sim.set_heralds({{0, 2}});
  // Only occupation is compared: a herald of 2 photons is met by a single photon, but not by an
  // empty mode.
  EXPECT_TRUE(sim.heralds_compatible_threshold(fs({1, 0})));
  EXPECT_FALSE(sim.heralds_compatible_threshold(fs({0, 1})));
  sim.set_heralds({{0, 0}});
  // A zero herald needs the mode empty, so one photon there fails.
  EXPECT_FALSE(sim.heralds_compatible_threshold(fs({1, 0})));
}

TEST(DetectorsHeraldsDistributions, HeraldedModesOfferTheirExpectedCountOnly) {
  using simulators::details::compute_detectors_heralds_distributions;
  DetectorList detectors;
  detectors.push_back(lossy(0.9));
  detectors.push_back(perfect());
  const FockState state = fs({1, 2});

  const auto free = compute_detectors_heralds_distributions(state, detectors, {});
  ASSERT_EQ(free.size(), 2u);
  // The lossy mode with one photon offers 0 or 1 detected photons; the zero outcome takes whatever
  // the detector reports for it, and the other outcome takes 0.9.
  EXPECT_EQ(free[0].first, (std::vector<FockState>{fs({0, 0}), fs({1, 0})}));
  EXPECT_EQ(free[0].second[0], detectors[0]->detect(1)[0]);
  EXPECT_DOUBLE_EQ(free[0].second[1], 0.9);
  // The perfect mode with two photons has a single outcome with probability 1.
  EXPECT_EQ(free[1].first, std::vector<FockState>{fs({0, 2})});
  EXPECT_EQ(free[1].second, std::vector<double>{1.0});

  const auto heralded = compute_detectors_heralds_distributions(state, detectors, {{0, 1}});
  ASSERT_EQ(heralded.size(), 2u);
  EXPECT_EQ(heralded[0].first, std::vector<FockState>{fs({1, 0})});
  // The herald keeps only the matching outcome, and its probability stays 0.9 without being
  // rescaled.
  EXPECT_DOUBLE_EQ(heralded[0].second[0], 0.9);

  // A herald the mode cannot meet empties the whole result, not only that mode's entry.
  EXPECT_TRUE(compute_detectors_heralds_distributions(state, detectors, {{0, 2}}).empty());
  EXPECT_TRUE(compute_detectors_heralds_distributions(state, detectors, {{1, 1}}).empty());

  // A deterministic detector that reports 1 for 2 photons cannot meet a herald of 2.
  detectors.clear();
  detectors.push_back(threshold());
  detectors.push_back(perfect());
  EXPECT_TRUE(compute_detectors_heralds_distributions(fs({2, 0}), detectors, {{0, 2}}).empty());
}

TEST(SimulateDetectors, ThresholdHeraldMismatchIsAPhysicalLossUnlessDifferentiated) {
  StrongSimulator sim(backend_on(identity(2)));
  sim.set_detectors(list_of({threshold, threshold}));
  sim.set_heralds({{0, 0}});
  const BasicStateDistribution output{{fs({1, 1}), 0.5}, {fs({0, 2}), 0.5}};

  // physical_perf is reset before each call, so the expected value reads directly as the share of
  // the output that survives the herald.
  Inspect::physical_perf(sim) = 1.0;
  // Threshold detection turns |0,2> into |0,1>; |1,1> breaks the zero herald on mode 0, so it is
  // dropped, its 0.5 is lost, and the remainder is renormalised to 1.
  EXPECT_EQ(sim.simulate_detectors(output), (BasicStateDistribution{{fs({0, 1}), 1.0}}));
  EXPECT_DOUBLE_EQ(sim.get_physical_perf(), 0.5);

  sim.differentiate_perf = true;
  Inspect::physical_perf(sim) = 1.0;
  // With differentiate_perf the mismatching state stays in the result with its weight, and the
  // performance is not lowered.
  EXPECT_EQ(sim.simulate_detectors(output), (BasicStateDistribution{{fs({1, 1}), 0.5}, {fs({0, 1}), 0.5}}));
  EXPECT_DOUBLE_EQ(sim.get_physical_perf(), 1.0);

  Inspect::physical_perf(sim) = 0.25;
  // An empty output stays empty and leaves the performance where it was.
  EXPECT_TRUE(sim.simulate_detectors({}).empty());
  EXPECT_EQ(sim.get_physical_perf(), 0.25);
}

TEST(SimulateDetectors, TinyWeightsLeaveTheResultButCountAsKept) {
  StrongSimulator sim(backend_on(identity(1)));
  DetectorList one;
  one.push_back(lossy(1e-9));
  sim.set_detectors(std::move(one));
  Inspect::probability_threshold(sim) = 0;
  // One photon detected with 1e-9, times p = 1e-8: 1e-17 is at most 1e-16.
  const BasicStateDistribution out = sim.simulate_detectors({{fs({1}), 1e-8}, {fs({0}), 0.0}});
  // |0> collects nearly all of the 1e-8 and is renormalised to 1, while the performance equals the
  // full input weight.
  EXPECT_EQ(out, (BasicStateDistribution{{fs({0}), 1.0}}));
  EXPECT_DOUBLE_EQ(Inspect::physical_perf(sim), 1e-8);
}

TEST(SeparableRoad, EachDistinctGroupRunsOnceWithTheMaskRebuiltPerSelectionCount) {
  std::mt19937 gen(137);
  auto backend = backend_on(slos_testing::haar_unitary(3, gen));
  StrongSimulator sim(backend);
  // A zero herald on mode 2; the mask built from it shows as "  0" below.
  sim.set_heralds({{2, 0}});

  StateVectorDistribution input;
  input[sv(NoisyFockState(fs({1, 1, 0}), {0, 1}, true))] = 0.6;  // groups |1,0,0> and |0,1,0>
  input[sv(NoisyFockState(fs({1, 1, 0}), {0, 0}, true))] = 0.3;  // group |1,1,0>
  input[sv(NoisyFockState(fs({0, 1, 0}), {1}, true))] = 0.1;     // group |0,1,0> again
  sim.compute(input);

  // Selection counts 1 (the one-photon groups) then 2; one run per distinct group.
  EXPECT_EQ(backend->inputs, (std::vector<FockState>{fs({1, 0, 0}), fs({0, 1, 0}), fs({1, 1, 0})}));
  // One mask per selection count, not one per run: three runs share two masks.
  ASSERT_EQ(backend->masks.size(), 2u);
  EXPECT_EQ(backend->masks[0]->n, 1);
  EXPECT_EQ(backend->masks[1]->n, 2);
  EXPECT_EQ(backend->masks[0]->conditions, std::list<std::string>{"  0"});
}

TEST(SuperposedRoad, ComponentsSharingAGroupRunItOnce) {
  std::mt19937 gen(137);
  auto backend = backend_on(slos_testing::haar_unitary(3, gen));
  StrongSimulator sim(backend);
  StateVector a = sv(fs({1, 1, 0}));
  a += sv(fs({0, 1, 1}));
  StateVector b = sv(fs({1, 1, 0}));
  b += sv(fs({1, 0, 1}));
  StateVectorDistribution input;
  input[a] = 0.5;
  input[b] = 0.5;
  const BasicStateDistribution out = sim.compute(input);
  // The four components hold only three distinct states, since |1,1,0> is shared by a and b, so
  // the backend runs three times.
  EXPECT_EQ(backend->inputs.size(), 3u);
  double total = 0;
  for (const auto& [s, p] : out) total += p;
  // The output still sums to 1 after the two superpositions are combined.
  EXPECT_NEAR(total, 1.0, 1e-12);
}

}  // namespace
