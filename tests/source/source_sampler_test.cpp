/*
 * Tests the event tables and samplers that a Source builds for a Fock input, where each event
 * counts signal, noise and two-photon ("both") emissions and the rest of the photons are lost. The
 * table tests check the weights against multinomial and binomial formulas, using log space where
 * factorials overflow. They also check what happens when a minimum photon count removes events:
 * the remaining weights are renormalised and physical_perf reports the kept mass. The sampler
 * tests reseed the global RNG so that draws can be compared between calls and between the two
 * sample forms, and they check the errors raised for bad sample counts.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/rng.hpp"
#include "source/source.hpp"
#include "test_util.hpp"

namespace {

using Event = SourceSampler::Event;

// log C(n, k)
double log_choose(int n, int k) { return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0); }

TEST(SamplerTable, HalfLossOnTwoPhotons) {
  const Source s(1, 0, 1, 0.5, true);
  // With only 0.5 loss, each of the two photons survives independently, so 0, 1 and 2 signal
  // photons weigh 1/4, 1/2 and 1/4; with no filter the kept mass physical_perf is 1.
  const SamplerProbTable all = s._compute_sampler_prob_table(2, 0);
  EXPECT_EQ(all.events, (std::vector<Event>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
  EXPECT_EQ(all.event_distribution.probabilities(), (std::vector<double>{0.25, 0.5, 0.25}));
  EXPECT_EQ(all.zpp, 0.25);
  EXPECT_EQ(all.physical_perf, 1);

  // A minimum of 1 photon drops the vacuum event: the kept mass is 0.75, the one-photon event
  // becomes 0.5 / 0.75 = 2/3, and zpp still reports the unfiltered vacuum weight 0.25.
  const SourceSampler filtered = s.create_sampler(FockState(std::vector<int>{2}), 1);
  EXPECT_EQ(filtered.events(), (std::vector<Event>{{1, 0, 0}, {2, 0, 0}}));
  EXPECT_DOUBLE_EQ(filtered.event_probabilities()[0], 2.0 / 3);
  EXPECT_EQ(filtered.zpp(), 0.25);
  EXPECT_EQ(filtered.physical_perf(), 0.75);
  EXPECT_EQ(filtered.min_photons_filter(), 1);
}

TEST(SamplerTable, WeightsAreMultinomial) {
  const Source s(0.9, 0.1, 0.81, 0.2, true);
  const int n = 4;
  const SamplerProbTable t = s._compute_sampler_prob_table(n, 0);
  const double p[] = {s.signal_photon_prob(), s.noise_photon_prob(), s.two_photon_prob(), s.zero_photon_prob()};
  double sum = 0;
  for (std::size_t e = 0; e < t.events.size(); ++e) {
    const Event& ev = t.events[e];
    // The photons not in any of the three counts are the ones that emitted nothing, so z completes
    // the multinomial.
    const int z = n - ev.signal - ev.noise - ev.both;
    const double expected = std::tgamma(n + 1) / (std::tgamma(ev.signal + 1) * std::tgamma(ev.noise + 1) *
                                                  std::tgamma(ev.both + 1) * std::tgamma(z + 1)) *
                            std::pow(p[0], ev.signal) * std::pow(p[1], ev.noise) * std::pow(p[2], ev.both) *
                            std::pow(p[3], z);
    // The stored probabilities are normalised by physical_perf, so multiplying by it recovers the
    // raw multinomial weight.
    EXPECT_NEAR(t.event_distribution.probabilities()[e] * t.physical_perf, expected, 1e-15);
    sum += expected;
  }
  EXPECT_EQ(t.events.size(), 35u);  // every (a, x, p) with a + x + p <= 4
  EXPECT_NEAR(sum, 1, 1e-14);
  EXPECT_NEAR(t.physical_perf, 1, 1e-14);
}

TEST(SamplerTable, EmptyInputHasOnlyTheVacuumEvent) {
  const Source s(0.5, 0.2, 0.5, 0.5, true);
  EXPECT_EQ(s._compute_sampler_prob_table(0, 0).events, (std::vector<Event>{{0, 0, 0}}));
  EXPECT_EQ(s._compute_sampler_prob_table(0, 0).physical_perf, 1);
  EXPECT_TRUE(s._compute_sampler_prob_table(0, 1).events.empty());
}

TEST(SamplerTable, LargePhotonCountsStayFinite) {
  // 200! overflows a double: the weights are binomial all the same.
  const Source s(0.9, 0, 1, 0.1, true);
  const int n = 200;
  const double p1 = s.signal_photon_prob();
  // With multiphoton 0, only signal and zero events carry weight, and a minimum of 150 keeps
  // signal counts 150 to 200, which gives 51 events.
  const SamplerProbTable t = s._compute_sampler_prob_table(n, 150);
  ASSERT_EQ(t.events.size(), 51u);
  double tail = 0;
  for (int a = 150; a <= n; ++a) tail += std::exp(log_choose(n, a) + a * std::log(p1) + (n - a) * std::log1p(-p1));
  EXPECT_TRUE(std::isfinite(t.physical_perf));
  // physical_perf must equal the binomial tail mass from 150 up, which is computed here entirely
  // in log space.
  EXPECT_NEAR(t.physical_perf / tail, 1, 1e-12);
  for (std::size_t e = 0; e < t.events.size(); ++e) {
    const int a = t.events[e].signal;
    const double w = std::exp(log_choose(n, a) + a * std::log(p1) + (n - a) * std::log1p(-p1)) / tail;
    EXPECT_NEAR(t.event_distribution.probabilities()[e], w, 1e-12) << a;
  }
}

TEST(Sampler, BothFormsDrawTheSameEventsFromOneSeed) {
  const Source s(0.9, 0.1, 0.64, 0.2, false);
  const FockState input(std::vector<int>{1, 2, 0, 1});
  const SourceSampler sampler = s.create_sampler(input, 1);  // no vacuum, so the draws stay in step
  RNG::set_seed(7);
  const auto noisy = sampler.generate_samples(300);
  RNG::set_seed(7);
  const auto separated = sampler.generate_separated_samples(300);
  ASSERT_EQ(noisy.size(), separated.size());
  for (std::size_t i = 0; i < noisy.size(); ++i) {
    // The groups are the tag classes; a lone main-group photon may come first or last.
    std::vector<FockState> tags = noisy[i].separate_state();
    std::vector<FockState> groups = separated[i];
    // Both lists are sorted before they are compared, because the order of groups within a sample
    // is not fixed.
    std::sort(tags.begin(), tags.end());
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(tags, groups) << noisy[i].to_str();
  }
}

TEST(Sampler, SeedsReproduceDraws) {
  const SourceSampler sampler = Source(0.8, 0.2, 0.5, 0.3, true).create_sampler(FockState(std::vector<int>{2, 1}), 0);
  RNG::set_seed(11);
  const auto first = sampler.generate_samples(50);
  RNG::set_seed(11);
  // Reseeding with the same value must give identical samples.
  EXPECT_EQ(first, sampler.generate_samples(50));
}

TEST(Sampler, CountErrors) {
  const SourceSampler sampler = Source(0.8, 0, 1, 0, true).create_sampler(FockState(std::vector<int>{1}), 2);
  // A count of 0 returns empty before any event is needed, so the missing events raise only from 1
  // sample on.
  EXPECT_TRUE(sampler.generate_samples(0).empty());
  EXPECT_THROW(sampler.generate_samples(1), std::out_of_range);  // nothing reaches 2 photons
  EXPECT_THROW(sampler.generate_separated_samples(-1), std::length_error);
  const SourceSampler perfect = Source(1, 0, 1, 0, true).create_sampler(FockState(std::vector<int>{1}), 2);
  EXPECT_THROW(perfect.generate_samples(-2), std::length_error);
  // A perfect source ignores the 2-photon minimum: its single separated sample is the one-photon
  // input unchanged.
  EXPECT_EQ(perfect.generate_separated_samples(1), (std::vector<std::vector<FockState>>{{FockState("|1>")}}));
}

}  // namespace
