/*
 * Tests two photon-detector models: PPNRDetector, described by wire count, maximum detections and
 * efficiency, and BSLayeredDetector, a tree of beam-splitter layers with a reflectivity. detect(n)
 * returns n+1 bins, the probability of each click count, and sample draws one count from them.
 * Small cases are checked against tables and a direct recursion, large ones against oracle
 * functions. Other tests check behaviour codes, that determined outcomes draw no randomness,
 * validation messages, clones and visitor dispatch.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detector/bs_layered_detector.hpp"
#include "detector/ppnr_detector.hpp"
#include "detector_oracles.hpp"
#include "runtime/rng.hpp"
#include "test_util.hpp"

#include <fmt/format.h>

using namespace Detector;
using namespace detector_oracles;

namespace {

using Factory = std::function<std::unique_ptr<ADetector>()>;

// The lambda captures by value, so each parameterised run builds its own detector.
Factory ppnr(int wires, int max_detections, double efficiency) {
  return [=] { return std::make_unique<PPNRDetector>(wires, max_detections, efficiency, "d"); };
}

Factory layered(int layers, double reflectivity) {
  return [=] { return std::make_unique<BSLayeredDetector>(layers, reflectivity, "d"); };
}

// Sizes must match before any bin is read; each failing bin is reported by index.
void expectNear(std::vector<double> const& actual, std::vector<double> const& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "bin " << i;
}

// ---- behaviour codes -------------------------------------------------------

struct BehaviourCase {
  int wires, max_detections;
  double efficiency;
  int code;
};

std::string describe(const BehaviourCase& c) {
  return fmt::format("wires{}_max{}_efficiency{}", c.wires, c.max_detections, c.efficiency);
}
void PrintTo(const BehaviourCase& c, std::ostream* os) { *os << describe(c); }

class PPNRBehaviour : public testing::TestWithParam<BehaviourCase> {};

// From the table: efficiency 1 gives code 0 with no wires and no cap, 1 with a cap of 1 whatever
// the wire count, and 2 with a cap of 2 and no wires; wires with another cap, or any efficiency
// below 1, give 3. Codes up to 2 count as always deterministic.
TEST_P(PPNRBehaviour, CodeFollowsParameters) {
  auto const& c = GetParam();
  PPNRDetector detector(c.wires, c.max_detections, c.efficiency, "x");
  EXPECT_EQ(detector.behaviour(), c.code);
  EXPECT_EQ(detector.is_always_deterministic(), c.code <= 2);
  EXPECT_EQ(detector.efficiency(), c.efficiency);
}

INSTANTIATE_TEST_SUITE_P(Table, PPNRBehaviour,
                         testing::Values(BehaviourCase{0, 0, 1.0, 0}, BehaviourCase{0, 1, 1.0, 1},
                                         BehaviourCase{5, 1, 1.0, 1}, BehaviourCase{0, 2, 1.0, 2},
                                         BehaviourCase{3, 0, 1.0, 3}, BehaviourCase{0, 0, 0.9, 3},
                                         BehaviourCase{3, 2, 1.0, 3}, BehaviourCase{0, 1, 0.5, 3}),
    testutil::named_by([](const BehaviourCase& c) { return describe(c); }));

TEST(BSLayeredDetector, IsGeneralAndLossless) {
  BSLayeredDetector detector(2, 0.3, "layers");
  EXPECT_EQ(detector.behaviour(), 3);
  EXPECT_FALSE(detector.is_always_deterministic());
  EXPECT_EQ(detector.efficiency(), 1.0);
  EXPECT_EQ(detector.get_name(), "layers");
  // Zero or one photon gives a fixed count; two may share a wire or split, so the count is random.
  EXPECT_TRUE(detector.is_deterministic(0));
  EXPECT_TRUE(detector.is_deterministic(1));
  EXPECT_FALSE(detector.is_deterministic(2));
}

// ---- detect tables ---------------------------------------------------------

struct DetectCase {
  std::string label;
  Factory make;
  int n;
  std::vector<double> expected;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.label; }

class DetectTable : public testing::TestWithParam<DetectCase> {};

TEST_P(DetectTable, Distribution) {
  auto const& c = GetParam();
  auto detector = c.make();
  // detect returns a reference, so the table is read in place.
  auto const& v = detector->detect(c.n);
  expectNear(v, c.expected, 1e-14);
  double sum = 0;
  for (double p : v) sum += p;
  EXPECT_NEAR(sum, 1.0, 1e-14);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DetectTable,
    testing::Values(DetectCase{"perfect", ppnr(0, 0, 1.0), 3, {0, 0, 0, 1}},
                    DetectCase{"threshold", ppnr(0, 1, 1.0), 3, {0, 1, 0, 0}},
                    DetectCase{"wired_threshold", ppnr(5, 1, 1.0), 4, {0, 1, 0, 0, 0}},
                    DetectCase{"saturating", ppnr(0, 2, 1.0), 5, {0, 0, 1, 0, 0, 0}},
                    DetectCase{"lossy", ppnr(0, 0, 0.9), 2, {0.01, 0.18, 0.81}},
                    DetectCase{"two_wires", ppnr(2, 0, 1.0), 2, {0, 0.5, 0.5}},
                    DetectCase{"lossy_saturating", ppnr(0, 2, 0.5), 3, {0.125, 0.375, 0.5, 0}},
                    DetectCase{"blind", ppnr(0, 0, 0.0), 3, {1, 0, 0, 0}},
                    DetectCase{"one_layer", layered(1, 0.5), 2, {0, 0.5, 0.5}},
                    DetectCase{"two_layers", layered(2, 0.5), 2, {0, 0.25, 0.75}},
                    DetectCase{"two_layers_three", layered(2, 0.5), 3, {0, 0.0625, 0.5625, 0.375}},
                    DetectCase{"no_layer", layered(0, 0.3), 3, {0, 1, 0, 0}},
                    DetectCase{"negative_layers", layered(-2, 0.3), 3, {0, 1, 0, 0}},
                    DetectCase{"full_reflection", layered(3, 1.0), 4, {0, 1, 0, 0, 0}},
                    DetectCase{"full_transmission", layered(3, 0.0), 4, {0, 1, 0, 0, 0}},
                    DetectCase{"one_photon_layered", layered(3, 0.5), 1, {0, 1}},
                    DetectCase{"vacuum_lossy", ppnr(2, 0, 0.3), 0, {1}},
                    DetectCase{"vacuum_layered", layered(2, 0.5), 0, {1}}),
    testutil::by_label<DetectCase>());

TEST(PPNRDetector, DeterministicCounts) {
  PPNRDetector saturating(0, 2, 1.0, "s");
  // A cap of 2 clips 5 photons to 2, but 1 photon stays 1.
  EXPECT_EQ(saturating.sample(5), 2);
  EXPECT_EQ(saturating.sample(1), 1);
  PPNRDetector wires(2, 0, 1.0, "w");
  EXPECT_TRUE(wires.is_deterministic(1));
  EXPECT_FALSE(wires.is_deterministic(2));
  // With two wires and full efficiency, one photon always lights exactly one wire.
  EXPECT_EQ(wires.sample(1), 1);
  PPNRDetector lossy(2, 0, 0.9, "l");
  EXPECT_TRUE(lossy.is_deterministic(0));
  EXPECT_FALSE(lossy.is_deterministic(1));
  // A threshold detector reports a single click for any positive count.
  EXPECT_EQ(PPNRDetector(5, 1, 1.0, "t").sample(7), 1);
}

TEST(Detectors, VacuumAndDeterministicCountsDrawNothing) {
  RNG::set_seed(137);
  // The generator state is read before and after; every call below has a determined outcome and
  // must leave that state unchanged.
  auto const before = RNG::rng.get();
  std::vector<std::unique_ptr<ADetector>> detectors;
  detectors.push_back(std::make_unique<PPNRDetector>(0, 0, 0.5, "a"));
  detectors.push_back(std::make_unique<PPNRDetector>(3, 0, 0.5, "b"));
  detectors.push_back(std::make_unique<BSLayeredDetector>(2, 0.5, "c"));
  for (auto const& d : detectors) {
    EXPECT_EQ(d->sample(0), 0);
    EXPECT_EQ(d->detect(0), std::vector<double>{1.0});
  }
  EXPECT_EQ(detectors[2]->sample(1), 1);
  // Full efficiency with a cap of 3 clips 9 photons to 3 without drawing.
  EXPECT_EQ(PPNRDetector(0, 3, 1.0, "p").sample(9), 3);
  EXPECT_EQ(RNG::rng.get(), before);
}

TEST(PPNRDetector, BlindDetectorSamplesZero) {
  RNG::set_seed(137);
  // With efficiency 0 every photon is lost, so each sample is 0.
  PPNRDetector blind(0, 0, 0.0, "blind");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(blind.sample(3), 0);
}

// ---- the wire recursion ----------------------------------------------------

// The recursion as written, without a table: exponential, so small n only.
double naiveWire(int i, int n, int w, double e) {
  // Probability that n photons light i of w wires at efficiency e, by conditioning on the last
  // photon: it is lost or hits one of the i lit wires (1−e + i·e/w), or it lights one of the w−i+1
  // dark wires (e·(w−i+1)/w). i = 0 is tested first, so (0, 0) gives 1.
  if (i == 0) return std::pow(1 - e, n);
  if (i > n) return 0;
  return ((i * e / w) + (1 - e)) * naiveWire(i, n - 1, w, e) + ((w - i + 1) * naiveWire(i - 1, n - 1, w, e) * e / w);
}

// The detector's table must equal the recursion to double rounding, including i = n+1, which is 0.
TEST(PPNRDetector, TableEqualsTheRecursion) {
  for (int w : {1, 2, 3, 5})
    for (double e : {0.3, 0.9, 1.0}) {
      PPNRDetector detector(w, 0, e, "w");
      for (int n = 0; n <= 12; ++n)
        for (int i = 0; i <= n + 1; ++i)
          EXPECT_DOUBLE_EQ(detector.conditional_probability(i, n), naiveWire(i, n, w, e))
              << "w=" << w << " e=" << e << " i=" << i << " n=" << n;
    }
}

TEST(PPNRDetector, WiresAtLargeCountsMatchOccupancy) {
  // 2^200 branches unmemoised; the table makes it a few thousand steps.
  for (auto [w, e, n] : {std::tuple{4, 0.7, 100}, std::tuple{3, 0.95, 200}, std::tuple{6, 0.5, 60}}) {
    PPNRDetector detector(w, 0, e, "w");
    // wireCounts is the oracle from detector_oracles for these large counts.
    auto const& v = detector.detect(n);
    auto const expected = wireCounts(n, w, e);
    expectNear(v, expected, 1e-12);
    EXPECT_NEAR(detector.conditional_probability(2, n), expected[2], 1e-12);
  }
}

TEST(PPNRDetector, LossyAtOneHundredPhotonsIsTheBinomialLaw) {
  int const n = 100;
  for (double e : {0.3, 0.5, 0.97}) {
    PPNRDetector detector(0, 0, e, "binomial");
    auto const& v = detector.detect(n);
    ASSERT_EQ(v.size(), 101u);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      double const expected = binomialPmf(n, i, e);
      sum += v[i];
      // Bins whose exact value is below about 1e-16 must be exactly 0, larger ones must match to a
      // relative 1e-11, and a narrow band around 1e-16 is not checked.
      if (expected < 0.99e-16) {
        EXPECT_EQ(v[i], 0.0) << i;  // dust is dropped from its bin
      } else if (expected > 1.01e-16) {
        EXPECT_NEAR(v[i], expected, 1e-11 * expected) << "e=" << e << " i=" << i;
      }
      // conditional_probability keeps even the tiny values; the added 1e-300 lets an underflowed
      // expectation still compare.
      EXPECT_NEAR(detector.conditional_probability(i, n), expected, 1e-11 * expected + 1e-300);
    }
    // The last bin holds 1 minus the rest: e^100 plus the rounding of the sum.
    EXPECT_NEAR(v[n], std::pow(e, n), 1e-13);
    EXPECT_NEAR(sum + v[n], 1.0, 1e-13);
  }
  // Saturation collects the upper tail in the last bin.
  PPNRDetector capped(0, 40, 0.5, "capped");
  auto const& v = capped.detect(n);
  double tail = 0;
  for (int i = 40; i <= n; ++i) tail += binomialPmf(n, i, 0.5);
  // With a cap of 40, bin 40 holds the probability of at least 40 detections, and every bin above
  // it is 0.
  EXPECT_NEAR(v[40], tail, 1e-12);
  for (int i = 41; i <= n; ++i) EXPECT_EQ(v[i], 0.0);
}

// ---- layered detector ------------------------------------------------------

TEST(BSLayeredDetector, OneLayerAtOneHundredPhotonsIsTheBinomialSplit) {
  // All photons on one side: R^100 + (1-R)^100; any split lights both wires.
  for (double r : {0.5, 0.3, 0.99}) {
    // One layer makes two wires, so bin 1 needs every photon on the same side and any split lands
    // in bin 2.
    BSLayeredDetector detector(1, r, "one");
    auto const& v = detector.detect(100);
    double const together = std::pow(r, 100) + std::pow(1 - r, 100);
    EXPECT_NEAR(v[1], together, 1e-9 * together) << r;
    EXPECT_NEAR(v[2], 1 - together, 1e-13) << r;
    EXPECT_EQ(v[0], 0.0);
    for (int i = 3; i <= 100; ++i) EXPECT_EQ(v[i], 0.0);
  }
}

TEST(BSLayeredDetector, MatchesIndependentPhotonRouting) {
  // Each photon takes its own path through the layers.
  for (auto [layers, r, n] : {std::tuple{2, 0.5, 7}, std::tuple{3, 0.6, 6}, std::tuple{4, 0.5, 3}, std::tuple{1, 0.2, 5}}) {
    BSLayeredDetector detector(layers, r, "routing");
    // bruteForceWires enumerates photon routes using the per-wire chances from layeredWireChances;
    // occupiedWires serves the 100-photon case.
    expectNear(detector.detect(n), bruteForceWires(n, layeredWireChances(layers, r)), 1e-12);
  }
  BSLayeredDetector hundred(2, 0.3, "hundred");
  expectNear(hundred.detect(100), occupiedWires(100, layeredWireChances(2, 0.3)), 1e-12);
  // Eight layers: two photons share one of 256 wires with chance 1/256.
  BSLayeredDetector widest(8, 0.5, "widest");
  expectNear(widest.detect(2), {0, 1.0 / 256, 255.0 / 256}, 1e-15);
  // Up to the largest count a Fock state holds: a balanced tree spreads photons uniformly.
  expectNear(widest.detect(256), uniformOccupancy(256, 256), 1e-12);
  // Three balanced layers give 8 wires, each reached with chance 1/8.
  expectNear(BSLayeredDetector(3, 0.5, "").detect(100), uniformOccupancy(100, 8), 1e-12);
}

TEST(BSLayeredDetector, DetectEqualsSpreadingTheStateLayerByLayer) {
  for (auto [layers, r, n] : {std::tuple{1, 0.3, 9}, std::tuple{2, 0.5, 6}, std::tuple{3, 0.7, 5},
                              std::tuple{5, 0.45, 3}, std::tuple{2, 1.0, 4}, std::tuple{3, 0.0, 3}}) {
    BSLayeredDetector detector(layers, r, "spread");
    BasicStateDistribution d;
    d.emplace(FockState(1, n), 1.0);
    // Each _get_next_layer call splits every mode in two, so after `layers` calls each state is a
    // full wire pattern, and counting its occupied modes gives its bin.
    for (int l = 0; l < layers; ++l) d = detector._get_next_layer(d);
    std::vector<double> expected(n + 1, 0.0);
    for (auto const& [t, q] : d) {
      int hit = 0;
      for (int c : t.to_vect()) hit += c > 0;
      expected[hit] += q;
    }
    // The spread sums its many outcomes in hash order, so it is the less exact of the two.
    expectNear(detector.detect(n), expected, 1e-13);
  }
}

TEST(BSLayeredDetector, NextLayerSplitsEveryMode) {
  double const r = 0.3;
  BSLayeredDetector detector(1, r, "split");
  BasicStateDistribution d;
  d.emplace(FockState(std::vector<int>{2, 1}), 0.5);
  d.emplace(FockState(std::vector<int>{0, 3}), 0.5);
  auto const next = detector._get_next_layer(d);
  // A mode holding k photons splits k+1 ways: {2,1} gives 3·2 = 6 outcomes and {0,3} gives 1·4 =
  // 4, ten in all, each with 4 modes.
  EXPECT_EQ(next.size(), 3u * 2u + 4u);
  double sum = 0;
  for (auto const& [s, p] : next) {
    EXPECT_EQ(s.m(), 4);
    sum += p;
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);
  // Mode j splits into modes 2j and 2j+1, with the first receiving a photons with probability
  // C(k,a)·r^a·(1−r)^(k−a): {2,1}→{2,0,0,1} is 0.5·r²·(1−r).
  EXPECT_DOUBLE_EQ(next.at(FockState(std::vector<int>{2, 0, 0, 1})), 0.5 * r * r * (1 - r));
  EXPECT_DOUBLE_EQ(next.at(FockState(std::vector<int>{1, 1, 1, 0})), 0.5 * 2 * r * (1 - r) * r);
  EXPECT_DOUBLE_EQ(next.at(FockState(std::vector<int>{0, 0, 1, 2})), 0.5 * 3 * r * (1 - r) * (1 - r));

  // Impossible splits stay in the distribution with probability 0.
  BSLayeredDetector mirror(1, 1.0, "mirror");
  BasicStateDistribution two;
  two.emplace(FockState(1, 2), 1.0);
  auto const split = mirror._get_next_layer(two);
  // With r = 1 all photons go to the first output, and the impossible split is kept at probability
  // 0, so three outcomes remain.
  EXPECT_EQ(split.size(), 3u);
  EXPECT_EQ(split.at(FockState(std::vector<int>{2, 0})), 1.0);
  EXPECT_EQ(split.at(FockState(std::vector<int>{0, 2})), 0.0);
}

TEST(BSLayeredDetector, MorePhotonsThanAStateHoldsFail) {
  BSLayeredDetector detector(0, 0.5, "big");
  // With no layers, 257 photons exceed what one Fock state can hold.
  EXPECT_THROW_MSG(detector.detect(257), std::runtime_error, "Fock state number of photons is capped to 256");
  // Nothing was cached, so the next call fails the same way.
  EXPECT_THROW_MSG(detector.detect(257), std::runtime_error, "Fock state number of photons is capped to 256");
  // 256 photons fit and all land on the single wire.
  EXPECT_EQ(detector.detect(256)[1], 1.0);
}

// ---- construction checks ---------------------------------------------------

TEST(Detectors, ParametersAreValidated) {
  // Messages print the bad value in default form, nan and inf included. Layer counts above 8 and
  // reflectivity even slightly above 1 are refused, while the bounds 0 and 1, a large PPNR setup
  // and a negative layer count are accepted.
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW_MSG(PPNRDetector(-1, 0, 1.0, ""), std::invalid_argument, "Invalid detector wire count: -1");
  EXPECT_THROW_MSG(PPNRDetector(0, -2, 1.0, ""), std::invalid_argument, "Invalid detector maximum detections: -2");
  EXPECT_THROW_MSG(PPNRDetector(0, 0, 1.5, ""), std::invalid_argument, "Invalid detector wire efficiency: 1.5");
  EXPECT_THROW_MSG(PPNRDetector(0, 0, -0.1, ""), std::invalid_argument, "Invalid detector wire efficiency: -0.1");
  EXPECT_THROW_MSG(PPNRDetector(0, 0, nan, ""), std::invalid_argument, "Invalid detector wire efficiency: nan");
  EXPECT_THROW_MSG(PPNRDetector(0, 0, inf, ""), std::invalid_argument, "Invalid detector wire efficiency: inf");
  EXPECT_THROW_MSG(BSLayeredDetector(9, 0.5, ""), std::invalid_argument, "Invalid detector layer count: 9 (at most 8)");
  EXPECT_THROW_MSG(BSLayeredDetector(1, 1.0000001, ""), std::invalid_argument,
                   "Invalid detector reflectivity: 1.0000001");
  EXPECT_THROW_MSG(BSLayeredDetector(1, -inf, ""), std::invalid_argument, "Invalid detector reflectivity: -inf");
  EXPECT_THROW_MSG(BSLayeredDetector(1, nan, ""), std::invalid_argument, "Invalid detector reflectivity: nan");
  // The bounds themselves are fine.
  EXPECT_NO_THROW(PPNRDetector(0, 0, 0.0, ""));
  EXPECT_NO_THROW(PPNRDetector(1000, 1000, 1.0, ""));
  EXPECT_NO_THROW(BSLayeredDetector(8, 0.0, ""));
  EXPECT_NO_THROW(BSLayeredDetector(-1, 1.0, ""));
}

TEST(Detectors, NegativePhotonCountsAreRefused) {
  PPNRDetector perfect(0, 0, 1.0, "p");
  BSLayeredDetector layers(1, 0.5, "l");
  // Both detect and sample refuse a negative photon count.
  EXPECT_THROW_MSG(perfect.detect(-1), std::invalid_argument, "Invalid photon count: -1");
  EXPECT_THROW_MSG(perfect.sample(-1), std::invalid_argument, "Invalid photon count: -1");
  EXPECT_THROW_MSG(layers.sample(-3), std::invalid_argument, "Invalid photon count: -3");
}

// ---- clones and visitors ---------------------------------------------------

struct Recorder : IDetectorVisitor {
  std::string seen;
  void process(PPNRDetector const& d) override { seen += "ppnr:" + d.get_name() + ";"; }
  void process(BSLayeredDetector const& d) override { seen += "layered:" + d.get_name() + ";"; }
};

TEST(Detectors, ClonesAndVisitorsKeepTheModel) {
  PPNRDetector wires(3, 2, 0.8, "wires");
  BSLayeredDetector layers(2, 0.4, "layers");
  // Fills the original's cached table for 4 photons before cloning.
  wires.detect(4);
  auto const wiresClone = wires.clone();
  auto const layersClone = layers.clone();
  ASSERT_NE(dynamic_cast<PPNRDetector*>(wiresClone.get()), nullptr);
  ASSERT_NE(dynamic_cast<BSLayeredDetector*>(layersClone.get()), nullptr);
  EXPECT_EQ(wiresClone->get_name(), "wires");
  EXPECT_EQ(wiresClone->behaviour(), 3);
  EXPECT_EQ(wiresClone->efficiency(), 0.8);
  EXPECT_EQ(wiresClone->detect(4), wires.detect(4));
  // Equal tables at different addresses: the clone computes its own table instead of sharing the
  // original's.
  EXPECT_NE(&wiresClone->detect(4), &wires.detect(4));
  EXPECT_EQ(layersClone->detect(3), layers.detect(3));

  Recorder recorder;
  wires.accept(recorder);
  layersClone->accept(recorder);
  // Each accept reaches the overload of the detector's own class, the clone included.
  EXPECT_EQ(recorder.seen, "ppnr:wires;layered:layers;");
}

}  // namespace
