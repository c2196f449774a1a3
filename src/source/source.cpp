#include "source/source.hpp"

#include "runtime/memory.hpp"
#include "source/errors.hpp"
#include "source/log_factorials.hpp"
#include "states/any_fock_state.hpp"
#include "states/code_buffer.hpp"
#include "states/distribution_math.hpp"
#include "states/noisy_fock_state.hpp"
#include "states/state_vector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>
#include <variant>

namespace {

// Tags of a one-mode noisy state (named, so that {0} cannot pick the photon-count overload).
using Tags = std::vector<std::uint8_t>;

// Tables this large are watched as they grow rather than left to fail in the allocator.
constexpr std::size_t watched_entries = std::size_t{1} << 16;

// Bytes of one entry of an input distribution of states of `photons` photons: the table's node
// (with its link, cached hash and bucket), the vector's own one-entry map (node and two buckets),
// and the state's heap code and tags (noisy states keep one tag per photon); each block with the
// allocator's header.
double entry_bytes(int photons) {
  constexpr double pointer = sizeof(void*);
  constexpr double header = 2 * pointer;
  double bytes = sizeof(StateVectorDistribution::value_type) + 3 * pointer + header;
  bytes += sizeof(StateVector::map_t::value_type) + 2 * pointer + header + 2 * pointer + header;
  const auto inline_photons = static_cast<int>(FockState::code_buffer_t::inline_capacity);
  if (photons > inline_photons) bytes += photons + header;
  bytes += photons + header;
  return bytes;
}

// The merge and tensor policies, refusing with MemoryLimitError once the table could not double.
template <typename Base>
struct Watched : Base {
  template <typename Dist, typename Key>
  static void store(Dist& result, Key&& key, double q) {
    const std::size_t before = result.size();
    const int modes = key.modeCount();
    int photons = 0;
    if (before + 1 >= watched_entries)
      for (const int c : key.n()) photons = std::max(photons, c);
    Base::store(result, std::forward<Key>(key), q);
    const std::size_t size = result.size();
    if (size == before || size < watched_entries || (size & (size - 1)) != 0) return;
    // Doubling takes as many entries again, and a bucket array twice the size.
    check_memory(static_cast<double>(size) * (entry_bytes(photons) + 2 * sizeof(void*)), [&] {
      return std::pair{fmt::format("the source distribution of {} mode{}", modes, modes == 1 ? "" : "s"),
                       fmt::format("{} states so far", size)};
    });
  }
};

// Distinct one-mode states that `c` positions make together. `shapes[g]` lists, as bits, the
// numbers of tag-0 photons of the entries that a position keeps with fresh-tag set g (none, s, r,
// s and r). Fresh tags differ between positions, so a merged state is the set of fresh-tag choices
// with the total of tag-0 photons; with k_g positions choosing g, the totals are the sum of the
// k_g-fold sums of each bit set, an arithmetic progression (every subset of {0, 1, 2} is one).
double merged_count(const std::array<unsigned, 4>& shapes, int c) {
  struct Group {
    int lo, hi;
    bool step1, step2;
  };
  std::vector<Group> groups;
  for (const unsigned bits : shapes) {
    if (bits == 0) continue;
    const int lo = std::countr_zero(bits);
    const int hi = 31 - std::countl_zero(bits);
    groups.push_back({lo, hi, (bits & (bits >> 1)) != 0, bits == 0b101});
  }
  if (c == 0) return 1;
  if (groups.empty()) return 0;
  const std::vector<double> log_fact = source_detail::log_factorials(c);
  std::vector<int> k(groups.size(), 0);
  double total = 0;
  // Every split of the c positions over the groups, counted with its number of assignments.
  const auto visit = [&](auto&& self, std::size_t g, int left) -> void {
    if (total > 1e30) return;  // far beyond any memory: the exact value no longer matters
    if (g + 1 == groups.size()) {
      k[g] = left;
      double log_ways = log_fact[c];
      int lo = 0, hi = 0;
      bool step1 = false, step2 = false;
      for (std::size_t i = 0; i < groups.size(); ++i) {
        log_ways -= log_fact[k[i]];
        lo += k[i] * groups[i].lo;
        hi += k[i] * groups[i].hi;
        step1 = step1 || (k[i] > 0 && groups[i].step1);
        step2 = step2 || (k[i] > 0 && groups[i].step2);
      }
      const int step = step1 ? 1 : step2 ? 2 : 1;
      total += std::round(std::exp(log_ways)) * ((hi - lo) / step + 1);
      return;
    }
    for (int kg = 0; kg <= left; ++kg) {
      k[g] = kg;
      self(self, g + 1, left - kg);
    }
  };
  visit(visit, 0, c);
  return total;
}

}  // namespace

Source::Source(double emission_probability, double multiphoton_component, double indistinguishability, double losses,
               bool g2_distinguishable)
    : emission_probability_(emission_probability),
      multiphoton_component_(multiphoton_component),
      indistinguishability_(indistinguishability),
      losses_(losses),
      g2_distinguishable_(g2_distinguishable) {
  const double b = emission_probability;
  const double g = multiphoton_component;
  // Written as "not inside" so that NaN fails too.
  if (!(b > 0 && b <= 1)) source_errors::throw_emission_probability();
  if (!(g >= 0 && g <= 1)) source_errors::throw_multiphoton_component();
  if (b * g > 0.5) source_errors::throw_g2_product();
  if (!(indistinguishability >= 0 && indistinguishability <= 1)) source_errors::throw_indistinguishability();
  if (!(losses >= 0 && losses < 1)) source_errors::throw_losses();

  // p2 is the smaller root of g (b + p2)^2 = 2 p2, ((1 - b g) - sqrt(1 - 2 b g)) / g, written as
  //   p2 = g b^2 / (1 - b g + sqrt(1 - 2 b g))
  // so that nothing cancels for small g (and g = 0 gives 0 without a special case).
  const double p2 = g * b * b / (1 - b * g + std::sqrt(1 - 2 * b * g));
  const double p1 = b - p2;
  const double eta = 1 - losses;
  const double lambda = 1 - eta;
  two_photon_prob_ = (eta * eta) * p2;
  noise_photon_prob_ = (lambda * eta) * p2;
  signal_photon_prob_ = eta * p1 + noise_photon_prob_;
  zero_photon_prob_ = 1 - ((noise_photon_prob_ + signal_photon_prob_) + two_photon_prob_);
  distinguishable_fraction_ = 1 - std::sqrt(indistinguishability);
}

bool Source::is_perfect() const noexcept {
  return emission_probability_ == 1 && multiphoton_component_ == 0 && indistinguishability_ == 1 && losses_ == 0;
}

bool Source::is_partially_distinguishable() const noexcept {
  return indistinguishability_ != 1 || noise_distinguishable();
}

bool Source::operator==(const Source& other) const noexcept {
  return emission_probability_ == other.emission_probability_ &&
         multiphoton_component_ == other.multiphoton_component_ &&
         indistinguishability_ == other.indistinguishability_ && losses_ == other.losses_ &&
         g2_distinguishable_ == other.g2_distinguishable_;
}

void Source::insert_state(StateVectorDistribution& distribution, std::vector<std::uint8_t> tags, double probability,
                          double threshold) {
  if (!(probability > threshold)) return;
  check_code_buffer_length(tags.size());
  const int photons = static_cast<int>(tags.size());
  distribution[StateVector(AnyFockState(NoisyFockState(FockState(1, photons), tags, true)))] = probability;
  distribution.n_max = std::max(distribution.n_max, photons);
}

void Source::insert_state(StateVectorDistribution& distribution, int photons, double probability, double threshold) {
  if (!(probability > threshold)) return;
  distribution[StateVector(AnyFockState(FockState(1, photons)))] = probability;
  distribution.n_max = std::max(distribution.n_max, photons);
}

StateVectorDistribution Source::_generate_one_photon_distribution(double prob_threshold,
                                                                  std::uint8_t& tag_counter) const {
  StateVectorDistribution d;
  insert_state(d, 0, zero_photon_prob_, prob_threshold);
  if (!is_partially_distinguishable()) {
    insert_state(d, 1, signal_photon_prob_ + noise_photon_prob_, prob_threshold);
    insert_state(d, 2, two_photon_prob_, prob_threshold);
    return d;
  }

  // Fresh tags must stay unique over the whole input: a counter that wrapped would hand out tag 0
  // (the main group) or an earlier tag, silently merging photons that should not interfere.
  const int needed = g2_distinguishable_ ? 2 : 1;
  if (tag_counter > 255 - needed) source_errors::throw_tags_exhausted();
  const std::uint8_t s = tag_counter + 1;
  const std::uint8_t r = tag_counter + 2;
  tag_counter += needed;

  const double d_frac = distinguishable_fraction_;
  const double i_frac = 1.0 - d_frac;
  if (!g2_distinguishable_) {
    insert_state(d, Tags{s}, d_frac * signal_photon_prob_, prob_threshold);
    insert_state(d, Tags{0}, i_frac * signal_photon_prob_ + noise_photon_prob_, prob_threshold);
    insert_state(d, Tags{0, 0}, i_frac * two_photon_prob_, prob_threshold);
    insert_state(d, Tags{0, s}, d_frac * two_photon_prob_, prob_threshold);
  } else {
    // A lone extra photon shares s with a distinguishable lone signal photon: only one is there.
    insert_state(d, Tags{s}, d_frac * signal_photon_prob_ + noise_photon_prob_, prob_threshold);
    insert_state(d, Tags{0}, i_frac * signal_photon_prob_, prob_threshold);
    insert_state(d, Tags{0, r}, i_frac * two_photon_prob_, prob_threshold);
    insert_state(d, Tags{s, r}, d_frac * two_photon_prob_, prob_threshold);
  }
  return d;
}

StateVectorDistribution Source::probability_distribution(int n, double prob_threshold,
                                                         std::uint8_t& tag_counter) const {
  if (std::isnan(prob_threshold)) source_errors::throw_nan_threshold();
  return mode_distribution(n, std::max(prob_threshold, 0.0), tag_counter, false);
}

std::array<unsigned, 4> Source::position_shapes(double prob_threshold) const {
  std::array<unsigned, 4> shapes{};
  std::uint8_t counter = 0;  // fresh tags s = 1 and r = 2
  for (const auto& [sv, p] : _generate_one_photon_distribution(prob_threshold, counter)) {
    const AnyFockState& state = sv.begin_unnormalized()->first;
    const int photons = AnyFSUtils::n(state);
    int zeros = photons;
    unsigned group = 0;
    if (const auto* noisy = std::get_if<NoisyFockState>(&state)) {
      zeros = 0;
      for (int k = 0; k < photons; ++k) {
        const unsigned tag = noisy->tags()[k];
        if (tag == 0) ++zeros;
        group |= tag == 1 ? 1u : tag == 2 ? 2u : 0u;
      }
    }
    shapes[group] |= 1u << zeros;
  }
  return shapes;
}

double Source::distribution_size(const std::vector<int>& counts, double prob_threshold) const {
  if (is_perfect()) return counts.empty() ? 0 : 1;
  const std::array<unsigned, 4> shapes = position_shapes(prob_threshold);
  double size = counts.empty() ? 0 : 1;
  for (const int c : counts) size *= merged_count(shapes, c);
  return size;
}

StateVectorDistribution Source::mode_distribution(int n, double prob_threshold, std::uint8_t& tag_counter,
                                                  bool watch) const {
  if (n == 0 || is_perfect()) {
    StateVectorDistribution d;
    d.emplace(StateVector(AnyFockState(FockState(1, n))), 1.0);
    d.n_max = n;
    return d;
  }
  if (n == 1) return _generate_one_photon_distribution(prob_threshold, tag_counter);

  std::vector<StateVectorDistribution> positions;
  positions.reserve(n);
  positions.push_back(_generate_one_photon_distribution(prob_threshold, tag_counter));
  // Every position has the same probabilities: when the first keeps nothing, none does.
  if (positions.front().empty()) source_errors::throw_empty_position(prob_threshold);
  for (int i = 1; i < n; ++i) positions.push_back(_generate_one_photon_distribution(prob_threshold, tag_counter));

  StateVectorDistribution result;
  for (const auto& position : positions) result.n_max += position.n_max;
  const int m = positions.front().begin()->first.modeCount();
  const StateVector vacuum{AnyFockState(FockState(m))};
  if (watch)
    MathUtils::inner_merge<Watched<MathUtils::details::Merge>>(positions, result, vacuum, 1.0, prob_threshold);
  else
    MathUtils::inner_merge(positions, result, vacuum, 1.0, prob_threshold);
  return result;
}

StateVectorDistribution Source::generate_distribution(const FockState& expected_input, double prob_threshold) const {
  if (std::isnan(prob_threshold)) source_errors::throw_nan_threshold();
  // An entry of probability 0 carries nothing: a negative threshold is no threshold, not "keep those too".
  prob_threshold = std::max(prob_threshold, 0.0);
  const std::vector<int> counts = expected_input.to_vect();

  // The table's size is known before it is built: exactly at threshold 0, where every product is
  // kept, and as a bound above it, where the table is then watched as it grows.
  const double size = distribution_size(counts, prob_threshold);
  const double bytes = size * entry_bytes(expected_input.n());
  const bool watch = prob_threshold > 0 && size >= watched_entries;
  // A state of more distinguishable photons than there are tags is refused as such, whatever its size.
  const int tags_per_position = g2_distinguishable_ ? 2 : 1;
  if (is_partially_distinguishable() && expected_input.n() * tags_per_position > 255)
    source_errors::throw_tags_exhausted();
  if (!watch)
    check_memory(bytes, [&] {
      return std::pair{
          fmt::format("the source distribution of {} photons in {} modes", expected_input.n(), expected_input.m()),
          fmt::format("{} states", memory_count(size))};
    });

  std::uint8_t tag_counter = 0;  // one counter for the whole input: fresh tags are unique across modes
  std::vector<StateVectorDistribution> modes;
  modes.reserve(counts.size());
  for (const int c : counts) modes.push_back(mode_distribution(c, prob_threshold, tag_counter, watch));

  // A single mode needs no product; tensor_product would only copy it.
  StateVectorDistribution result;
  if (modes.size() == 1)
    result = std::move(modes.front());
  else if (watch)
    result = MathUtils::tensor_product_of<StateVectorDistribution, Watched<MathUtils::details::TensorProd>>(
        modes, prob_threshold, StateVector());
  else
    result = tensor_product(modes, prob_threshold);
  result.normalize();
  return result;
}
