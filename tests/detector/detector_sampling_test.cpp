/*
 * Tests how detector models cache and sample photon counts. detect(n) is computed once per count
 * and kept in a per-object cache. Clones copy that cache but never share it, a throwing
 * computation leaves no entry, and references to earlier results stay valid as later counts are
 * added. sample(n) is checked three ways: draw by draw against std::discrete_distribution over the
 * detect(n) weights on an mt19937 with the same seed, for repeatability under one seed and across
 * clones, and by chi-square against detect(n) for several PPNR and layered beam-splitter settings.
 * Every draw sequence starts with RNG::set_seed, which resets the global generator RNG::rng.
 */
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detector/bs_layered_detector.hpp"
#include "detector/detector.hpp"
#include "detector/ppnr_detector.hpp"
#include "runtime/rng.hpp"
#include "test_util.hpp"

using namespace Detector;

namespace {

// A model whose distributions are fixed weights; it counts how often they are computed.
class CountingDetector : public ADetector {
public:
  // The counter sits behind a shared_ptr, so the copies made by clone() add to the same count, and
  // one number tracks computations across a detector and all its clones.
  explicit CountingDetector(std::shared_ptr<int> calls) : ADetector(3, "counting"), calls_(std::move(calls)) {}
  bool is_deterministic(int) const override { return false; }
  void accept(IDetectorVisitor&) const override {}
  double efficiency() const override { return 1.0; }
  std::unique_ptr<ADetector> clone() const override { return std::make_unique<CountingDetector>(*this); }
  // Returns the weights 1 to n+1, so the result's size n+1 shows which count was answered.
  std::vector<double> _inner_detect(int n) const override {
    ++*calls_;
    // The call is counted before the throw, so failed attempts show up in the count too.
    if (fail_) throw std::runtime_error("inner failure");
    std::vector<double> v(static_cast<std::size_t>(n) + 1);
    for (int i = 0; i <= n; ++i) v[static_cast<std::size_t>(i)] = i + 1.0;  // not normalised on purpose
    return v;
  }
  void failing(bool fail) { fail_ = fail; }

private:
  std::shared_ptr<int> calls_;
  bool fail_ = false;
};

TEST(DetectorCache, EachCountIsComputedOnceAndClonesShareNothing) {
  auto calls = std::make_shared<int>(0);
  CountingDetector detector(calls);
  detector.detect(7);
  detector.detect(3);
  detector.detect(7);
  detector.detect(3);
  // The counts 7 and 3 are each computed once, and the repeats come from the cache.
  EXPECT_EQ(*calls, 2);
  auto clone = detector.clone();
  EXPECT_EQ(clone->detect(7).size(), 8u);
  EXPECT_EQ(clone->detect(3).size(), 4u);
  EXPECT_EQ(*calls, 2);  // answered from the copied cache
  clone->detect(5);
  EXPECT_EQ(*calls, 3);
  detector.detect(5);
  EXPECT_EQ(*calls, 4);  // the source did not see the clone's entry
}

// Two failing calls plus one successful call make three computations, so nothing was stored after
// either throw.
TEST(DetectorCache, AFailureLeavesTheEntryToBeComputedAgain) {
  auto calls = std::make_shared<int>(0);
  CountingDetector detector(calls);
  detector.failing(true);
  EXPECT_THROW_MSG(detector.detect(4), std::runtime_error, "inner failure");
  EXPECT_THROW_MSG(detector.detect(4), std::runtime_error, "inner failure");
  detector.failing(false);
  EXPECT_EQ(detector.detect(4).size(), 5u);
  EXPECT_EQ(*calls, 3);
}

TEST(DetectorCache, EarlierResultsSurviveTheCacheGrowing) {
  PPNRDetector detector(3, 0, 0.7, "grow");
  auto const& first = detector.detect(2);
  auto const* data = first.data();
  std::vector<double> const copy = first;
  // Adding 254 more counts makes the cache grow many times past the entry for 2.
  for (int n = 3; n <= 256; ++n) detector.detect(n);
  // Still the same object with the same contents (sanitizers would flag a dangling reference).
  EXPECT_EQ(&first, &detector.detect(2));
  EXPECT_EQ(first.data(), data);
  EXPECT_EQ(first, copy);
}

// ---- the random draw -------------------------------------------------------

TEST(DetectorSample, FollowsTheStandardDiscreteDistribution) {
  // The draw takes two 32-bit outputs per sample, exactly as libstdc++'s discrete_distribution.
  std::vector<std::unique_ptr<ADetector>> detectors;
  detectors.push_back(std::make_unique<CountingDetector>(std::make_shared<int>(0)));
  detectors.push_back(std::make_unique<PPNRDetector>(3, 0, 0.8, "w"));
  detectors.push_back(std::make_unique<PPNRDetector>(0, 2, 0.5, "s"));
  detectors.push_back(std::make_unique<BSLayeredDetector>(2, 0.3, "l"));
  for (auto const& detector : detectors)
    for (int n : {2, 3, 5}) {
      // CountingDetector's weights do not sum to 1, and discrete_distribution normalises them
      // itself, so both sides draw from the same law.
      auto const& weights = detector->detect(n);
      std::mt19937 reference(137);
      std::discrete_distribution<int> law(weights.begin(), weights.end());
      RNG::set_seed(137);
      for (int i = 0; i < 500; ++i) ASSERT_EQ(detector->sample(n), law(reference)) << detector->get_name() << " n=" << n;
      // Equal generator states after 500 draws show that sample consumes exactly as many outputs
      // as the reference distribution.
      EXPECT_EQ(RNG::rng.get(), reference);
    }
}

TEST(DetectorSample, SameSeedSameCounts) {
  PPNRDetector detector(4, 0, 0.6, "seeded");
  auto draw = [&] {
    RNG::set_seed(137);
    std::vector<int> counts;
    // Photon counts cycle through 1 to 6, so several cache entries are drawn from in one sequence.
    for (int i = 0; i < 200; ++i) counts.push_back(detector.sample(1 + i % 6));
    return counts;
  };
  auto const first = draw();
  EXPECT_EQ(draw(), first);
  // A clone (as each sampling worker holds) draws the same counts from the same seed.
  auto const clone = detector.clone();
  RNG::set_seed(137);
  std::vector<int> cloned;
  for (int i = 0; i < 200; ++i) cloned.push_back(clone->sample(1 + i % 6));
  EXPECT_EQ(cloned, first);
}

struct FrequencyCase {
  std::string label;
  std::shared_ptr<ADetector> detector;
  int n;
};

// Lets gtest print a case by its label instead of its raw bytes.
void PrintTo(const FrequencyCase& c, std::ostream* os) { *os << c.label; }

class SampleFrequencies : public testing::TestWithParam<FrequencyCase> {};

TEST_P(SampleFrequencies, MatchDetectByChiSquare) {
  auto const& c = GetParam();
  auto const expected = c.detector->detect(c.n);
  int const draws = 40000;
  std::vector<int> counts(expected.size(), 0);
  RNG::set_seed(137);
  // at() throws if sample returns a count outside 0 to n.
  for (int i = 0; i < draws; ++i) ++counts.at(static_cast<std::size_t>(c.detector->sample(c.n)));
  double chi2 = 0;
  int bins = 0;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    double const e = expected[k] * draws;
    // Bins with zero probability are left out of the statistic, and they must receive no draws at
    // all.
    if (expected[k] == 0) {
      EXPECT_EQ(counts[k], 0) << "impossible count " << k;
      continue;
    }
    chi2 += (counts[k] - e) * (counts[k] - e) / e;
    ++bins;
  }
  // 99.9% quantiles of chi-square for 1 to 8 degrees of freedom.
  double const quantile[] = {0, 10.83, 13.82, 16.27, 18.47, 20.52, 22.46, 24.32, 26.12};
  // The degrees of freedom are bins - 1. For example, 5 bins compare against quantile[4] = 18.47.
  ASSERT_GE(bins, 2);
  EXPECT_LT(chi2, quantile[bins - 1]) << c.label;
}

// by_label names each instantiated test after its case label.
INSTANTIATE_TEST_SUITE_P(
    Models, SampleFrequencies,
    testing::Values(FrequencyCase{"lossy", std::make_shared<PPNRDetector>(0, 0, 0.6, ""), 6},
                    FrequencyCase{"wires", std::make_shared<PPNRDetector>(3, 0, 0.8, ""), 5},
                    FrequencyCase{"lossy_capped", std::make_shared<PPNRDetector>(0, 3, 0.6, ""), 7},
                    FrequencyCase{"layered", std::make_shared<BSLayeredDetector>(2, 0.3, ""), 4},
                    FrequencyCase{"layered_wide", std::make_shared<BSLayeredDetector>(3, 0.5, ""), 5}),
    testutil::by_label<FrequencyCase>());

}  // namespace
