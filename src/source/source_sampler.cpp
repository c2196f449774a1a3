/*
 * Draws random noisy inputs for a source. _compute_sampler_prob_table lists every count of
 * positions delivering the signal photon alone, the noise photon alone or both, for n expected
 * photons, with its multinomial weight, keeping those that deliver at least min_photons_filter
 * photons. SourceSampler holds that table. For each sample it draws an event, spreads the event's
 * outcomes over the expected photons at random, and builds either one tagged NoisyFockState or a
 * list of FockStates, one per group of mutually indistinguishable photons. hom_type() and the
 * noise flag are resolved once per call into template arguments, so the per-photon loops never
 * branch on them at run time.
 */
#include "source/source_sampler.hpp"

#include "runtime/rng.hpp"
#include "source/errors.hpp"
#include "source/log_factorials.hpp"
#include "source/source.hpp"
#include "states/code_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace {

using PhotonType = SourceSampler::PhotonType;
using HOMType = SourceSampler::HOMType;

// A negative count becomes a size beyond max_size(), so reserve() raises std::length_error.
std::size_t as_size(int n) noexcept { return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n)); }

// Whether a signal photon joins the main group; only the partial class draws (one draw per photon).
template <HOMType Hom>
bool signal_in_main(std::bernoulli_distribution& signal_draw) {
  if constexpr (Hom == HOMType::distinguishable) {
    return false;
  } else if constexpr (Hom == HOMType::indistinguishable) {
    return true;
  } else {
    // Only reached for partial indistinguishability; signal_draw is built with p =
    // sqrt(indistinguishability), the chance that a signal photon joins the main group.
    return signal_draw(RNG::rng);
  }
}

// Lists the event's outcomes (signal alone, noise alone, both, then nothing) and spreads them
// over the photons of the expected input at random.
void spread(const SourceSampler::Event& event, std::vector<PhotonType>& outcomes) {
  // `outcomes` holds one slot per expected photon, and every event has signal + noise + both <= n,
  // so the fills never overrun. Example: n = 3 and event {1, 0, 1} give [signal, both, nothing]
  // before the shuffle.
  auto it = std::fill_n(outcomes.begin(), event.signal, PhotonType::signal);
  it = std::fill_n(it, event.noise, PhotonType::noise);
  it = std::fill_n(it, event.both, PhotonType::both);
  std::fill(it, outcomes.end(), PhotonType::nothing);
  std::shuffle(outcomes.begin(), outcomes.end(), RNG::rng);
}

}  // namespace

SamplerProbTable Source::_compute_sampler_prob_table(int n, int min_photons_filter) const {
  const double p1 = signal_photon_prob_;
  const double px = noise_photon_prob_;
  const double p2 = two_photon_prob_;
  const double p0 = zero_photon_prob_;

  // When n! fits in a double, the weight is built from plain products; beyond that, from log
  // factorials, whose sum stays finite.
  const bool exact = n <= source_detail::max_finite_factorial;
  double factorial = 1;
  for (int i = 1; i <= n; ++i) factorial = i * factorial;
  const std::vector<double> log_fact = exact ? std::vector<double>() : source_detail::log_factorials(n);

  SamplerProbTable table;
  std::vector<double> weights;
  // A = P1^a / a!, X = Px^x / x!, T = P2^p / p! as running products.
  double a_term = 1;
  for (int a = 0; a <= n; ++a) {
    if (a >= 1) {
      // With P1 = 0, every event with a >= 1 has weight 0, so the loop stops instead of storing
      // zero-weight events. The same holds below for Px and P2.
      if (p1 <= 0) break;
      a_term = (p1 / a) * a_term;
    }
    double x_term = 1;
    for (int x = 0; x <= n - a; ++x) {
      if (x >= 1) {
        if (px <= 0) break;
        x_term = (px / x) * x_term;
      }
      double t_term = 1;
      for (int p = 0; p <= n - a - x; ++p) {
        if (p >= 1) {
          if (p2 <= 0) break;
          t_term = t_term * (p2 / p);
        }
        const int z = n - a - x - p;
        // Skips events under the photon filter, and events that leave a position empty when P0 is
        // 0. Example: with n = 2 and filter 2, (a, x, p) = (1, 0, 0) delivers 1 photon and is
        // skipped, while (0, 0, 1) delivers 2 and is kept.
        if (a + x + 2 * p < min_photons_filter || (p0 <= 0 && z > 0)) continue;
        double weight;
        if (exact) {
          double z_term = std::pow(p0, z);
          for (int k = 2; k <= z; ++k) z_term /= k;
          // P0^z / z! times n! A X T is the multinomial n! / (a! x! p! z!) P1^a Px^x P2^p P0^z.
          // Example: n = 2, a = 1, z = 1 gives 2 P1 P0.
          weight = z_term * (((a_term * factorial) * x_term) * t_term);
        } else {
          // n! / (a! x! p! z!) P1^a Px^x P2^p P0^z, whose factors alone would overflow or underflow.
          using source_detail::log_power;
          weight = std::exp(log_fact[n] - log_fact[a] - log_fact[x] - log_fact[p] - log_fact[z] + log_power(a, p1) +
                            log_power(x, px) + log_power(p, p2) + log_power(z, p0));
        }
        table.events.push_back({a, x, p});
        weights.push_back(weight);
      }
    }
  }

  // discrete_distribution normalises the kept weights, so each drawn event is conditioned on
  // passing the filter.
  table.event_distribution = std::discrete_distribution<int>::param_type(weights.begin(), weights.end());
  // zpp is the chance that no position delivers anything, whatever the filter.
  table.zpp = std::pow(p0, n);
  table.physical_perf = 0.0;
  // Over all events the weights sum to (P0 + P1 + Px + P2)^n = 1, so this sum is the probability
  // that an emission passes the filter.
  for (const double w : weights) table.physical_perf += w;
  table.min_photons_filter = min_photons_filter;
  return table;
}

SourceSampler Source::create_sampler(const FockState& expected_input, int min_photons_filter) const {
  return SourceSampler(_compute_sampler_prob_table(expected_input.n(), min_photons_filter), expected_input,
                       indistinguishability_, noise_distinguishable(), is_perfect());
}

SourceSampler::SourceSampler(ProbTable&& table, const FockState& expected_input, double indistinguishability,
                             bool noise_distinguishable, bool perfect)
    : events_(std::move(table.events)),
      event_distribution_(std::move(table.event_distribution)),
      zpp_(table.zpp),
      physical_perf_(table.physical_perf),
      min_photons_filter_(table.min_photons_filter),
      expected_input_(expected_input),
      indistinguishability_(indistinguishability),
      noise_distinguishable_(noise_distinguishable),
      perfect_(perfect) {}

// The comparisons are exact: only the endpoints 0 and 1 avoid a per-photon draw.
SourceSampler::HOMType SourceSampler::hom_type() const noexcept {
  if (indistinguishability_ == 0) return HOMType::distinguishable;
  if (indistinguishability_ == 1) return HOMType::indistinguishable;
  return HOMType::partial;
}

std::vector<NoisyFockState> SourceSampler::generate_samples(int n) const {
  // A perfect source always delivers the expected input, so no random draw is made.
  if (perfect_) {
    std::vector<NoisyFockState> out;
    // as_size turns a negative n into std::length_error from reserve.
    out.reserve(as_size(n));
    for (int i = 0; i < n; ++i) out.emplace_back(expected_input_);
    return out;
  }
  switch (hom_type()) {
    case HOMType::distinguishable:
      return noise_distinguishable_ ? generate_samples_impl<true, HOMType::distinguishable>(n)
                                    : generate_samples_impl<false, HOMType::distinguishable>(n);
    case HOMType::indistinguishable:
      return noise_distinguishable_ ? generate_samples_impl<true, HOMType::indistinguishable>(n)
                                    : generate_samples_impl<false, HOMType::indistinguishable>(n);
    default:
      return noise_distinguishable_ ? generate_samples_impl<true, HOMType::partial>(n)
                                    : generate_samples_impl<false, HOMType::partial>(n);
  }
}

std::vector<std::vector<FockState>> SourceSampler::generate_separated_samples(int n) const {
  if (perfect_) {
    std::vector<std::vector<FockState>> out;
    out.reserve(as_size(n));
    for (int i = 0; i < n; ++i) out.push_back({expected_input_});
    return out;
  }
  switch (hom_type()) {
    case HOMType::distinguishable:
      return noise_distinguishable_ ? generate_separated_samples_impl<true, HOMType::distinguishable>(n)
                                    : generate_separated_samples_impl<false, HOMType::distinguishable>(n);
    case HOMType::indistinguishable:
      return noise_distinguishable_ ? generate_separated_samples_impl<true, HOMType::indistinguishable>(n)
                                    : generate_separated_samples_impl<false, HOMType::indistinguishable>(n);
    default:
      return noise_distinguishable_ ? generate_separated_samples_impl<true, HOMType::partial>(n)
                                    : generate_separated_samples_impl<false, HOMType::partial>(n);
  }
}

template <bool NoiseDistinguishable, HOMType Hom>
std::vector<NoisyFockState> SourceSampler::generate_samples_impl(int n) const {
  std::vector<NoisyFockState> out;
  out.reserve(as_size(n));
  const int m = expected_input_.m();
  std::vector<PhotonType> outcomes(expected_input_.n());
  // Two counters per mode are shared by all samples. The tag loop of convert_event counts each one
  // back to zero, so every sample starts from zeros.
  std::vector<int> counters(2 * static_cast<std::size_t>(m), 0);
  std::bernoulli_distribution signal_draw(std::sqrt(indistinguishability_));
  // The default distribution is called with the table's parameters on each draw, so the weights
  // are used without copying them into a distribution object.
  std::discrete_distribution<int> draw;
  for (int s = 0; s < n; ++s) {
    const int i = draw(RNG::rng, event_distribution_);
    convert_event<NoiseDistinguishable, Hom>(out, events_.at(i), m, outcomes, expected_input_.code(), counters,
                                             signal_draw);
  }
  return out;
}

template <bool NoiseDistinguishable, HOMType Hom>
void SourceSampler::convert_event(std::vector<NoisyFockState>& out, const Event& event, int m,
                                  std::vector<PhotonType>& outcomes, const FockState::code_buffer_t& code,
                                  std::vector<int>& counters, std::bernoulli_distribution& signal_draw) const {
  const int photons = event.photons();
  // Nothing was delivered: the sample is the m-mode vacuum, without tags.
  if (photons == 0) {
    out.emplace_back(FockState(m));
    return;
  }
  check_code_buffer_length(static_cast<std::size_t>(photons));
  spread(event, outcomes);

  // One byte per delivered photon, holding its mode. They are written in the order of the expected
  // input's code. Example: code [0, 0, 1] with outcomes [both, nothing, signal] gives [0, 0, 1].
  FockState::code_buffer_t sample_code(static_cast<std::size_t>(photons));
  unsigned char* c = sample_code.mutable_data();
  const std::size_t n = outcomes.size();
  std::size_t w = 0;

  // Without any fresh tag, the sample is a plain FockState.
  if constexpr (!NoiseDistinguishable && Hom == HOMType::indistinguishable) {
    // Every photon is in the main group: every tag is 0.
    for (std::size_t k = 0; k < n; ++k) {
      const unsigned char mode = code[k];
      switch (outcomes[k]) {
        case PhotonType::both:
          c[w++] = mode;
          [[fallthrough]];
        case PhotonType::signal:
        case PhotonType::noise:
          c[w++] = mode;
          break;
        case PhotonType::nothing:
          break;
      }
    }
    out.emplace_back(FockState(m, std::move(sample_code)));
    return;
  }

  // counters[2 mode] counts the mode's main-group photons, counters[2 mode + 1] its fresh tags.
  for (std::size_t k = 0; k < n; ++k) {
    const PhotonType o = outcomes[k];
    if (o == PhotonType::nothing) continue;
    const unsigned char mode = code[k];
    // Of a pair, the noise photon is placed first.
    if (o != PhotonType::signal) {
      c[w++] = mode;
      // A noise photon counts as fresh only when noise is distinguishable; otherwise it joins the
      // main group.
      ++counters[2 * mode + (NoiseDistinguishable ? 1 : 0)];
    }
    if (o != PhotonType::noise) {
      c[w++] = mode;
      // Each signal photon is classed on its own, with one draw in the partial case.
      ++counters[2 * mode + (signal_in_main<Hom>(signal_draw) ? 0 : 1)];
    }
  }

  // Tags per mode: the main group's zeros, then fresh tags numbered on from the previous modes.
  NoisyFockState::tags_t tags(new unsigned char[static_cast<std::size_t>(photons)]);
  unsigned fresh = 0;
  // Each mode's photons sit together in c, so draining both of a mode's counters moves p exactly
  // past that mode. Example: mode 0 with one main photon and one fresh photon, and mode 1 with one
  // fresh photon, gives tags [0, 1, 2].
  for (int p = 0; p < photons;) {
    const unsigned char mode = c[p];
    for (int& main = counters[2 * mode]; main > 0; --main) tags[p++] = 0;
    for (int& alone = counters[2 * mode + 1]; alone > 0; --alone) {
      // A wrapped counter would give tag 0 or an earlier tag to a distinguishable photon.
      if (fresh == 255) source_errors::throw_tags_exhausted();
      tags[p++] = static_cast<unsigned char>(++fresh);
    }
  }
  // The tags line up with the code positions, main-group zeros first within each mode.
  out.emplace_back(FockState(m, std::move(sample_code)), std::move(tags));
}

template <bool NoiseDistinguishable, HOMType Hom>
std::vector<std::vector<FockState>> SourceSampler::generate_separated_samples_impl(int n) const {
  std::vector<std::vector<FockState>> out;
  out.reserve(as_size(n));
  const int m = expected_input_.m();
  const std::size_t photons = static_cast<std::size_t>(expected_input_.n());
  std::vector<PhotonType> outcomes(photons);
  std::bernoulli_distribution signal_draw(std::sqrt(indistinguishability_));
  std::discrete_distribution<int> draw;
  // The scratch lists are reused by every sample. Each expected photon adds at most two modes,
  // hence 2 * photons.
  GroupScratch scratch;
  scratch.main.reserve(2 * photons);
  scratch.alone.reserve(2 * photons);
  for (int s = 0; s < n; ++s) {
    const int i = draw(RNG::rng, event_distribution_);
    convert_separated_event<NoiseDistinguishable, Hom>(out, events_.at(i), m, outcomes, expected_input_.code(),
                                                       signal_draw, scratch);
  }
  return out;
}

template <bool NoiseDistinguishable, HOMType Hom>
void SourceSampler::convert_separated_event(std::vector<std::vector<FockState>>& out, const Event& event, int m,
                                            std::vector<PhotonType>& outcomes, const FockState::code_buffer_t& code,
                                            std::bernoulli_distribution& signal_draw, GroupScratch& scratch) const {
  spread(event, outcomes);
  // Photons are walked in code order, so both lists of modes come out ascending.
  std::vector<unsigned char>& main = scratch.main;
  std::vector<unsigned char>& alone = scratch.alone;
  main.clear();
  alone.clear();
  const std::size_t n = outcomes.size();
  for (std::size_t k = 0; k < n; ++k) {
    const PhotonType o = outcomes[k];
    if (o == PhotonType::nothing) continue;
    const unsigned char mode = code[k];
    // A noise photon forms a group of its own only when noise is distinguishable.
    if (o != PhotonType::signal) (NoiseDistinguishable ? alone : main).push_back(mode);
    if (o != PhotonType::noise) (signal_in_main<Hom>(signal_draw) ? main : alone).push_back(mode);
  }

  std::vector<FockState> groups;
  groups.reserve(alone.size() + 1);
  // Each distinguishable photon is a one-photon state of its own.
  for (const unsigned char mode : alone) groups.emplace_back(m, FockState::code_buffer_t(&mode, 1));
  // An empty main group only stands for the vacuum, when nothing else was delivered.
  if (alone.empty() || !main.empty()) groups.emplace_back(m, FockState::code_buffer_t(main.data(), main.size()));
  out.push_back(std::move(groups));
}
