/*
 * Implements arithmetic on distributions over perfect Fock states: tensor products, n-ary products
 * and merges handed to MathUtils with a probability threshold, sampling, normalization, and two
 * simplifications that fold states together and add their probabilities. It also estimates the
 * bytes a distribution's hash table takes, per node and at its peak while growing, using
 * libstdc++'s own rehash policy when that library is in use.
 */
#include "states/basic_state_distribution.hpp"

#include "runtime/memory.hpp"
#include "states/distribution_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

void BasicStateDistribution::normalize() { MathUtils::normalize(*this); }

double distribution_node_bytes(int photons) {
  // A state with more photons than the code buffer holds inline adds a second heap block sized by
  // its photon count; the node block holds the entry plus two pointer-sized words.
  const double code =
      photons > static_cast<int>(FockState::code_buffer_t::inline_capacity) ? heap_block_bytes(photons) : 0.0;
  return heap_block_bytes(sizeof(BasicStateDistribution::value_type) + 2 * sizeof(void*)) + code;
}

double grown_table_bytes(double states, double node) {
  // Written this way so NaN also gives zero, along with counts below one.
  if (!(states >= 1)) return 0;
  constexpr double bucket = sizeof(void*);
#if defined(__GLIBCXX__)
  // Below 1e12 states the library's policy is walked rehash by rehash; larger counts use the
  // closed form below.
  if (states < 1e12) {
    // The bucket counts that the library's policy gives a table filled one state at a time: it
    // rehashes when a state would take it past one state per bucket.
    const std::__detail::_Prime_rehash_policy policy(1.0f);
    const auto count = static_cast<std::size_t>(states);
    std::size_t buckets = 1, size = 0;  // a new table's single bucket is part of the table
    double largest = 0;
    while (size < count) {
      const auto [grows, next] = policy._M_need_rehash(buckets, size, 1);
      if (!grows) break;
      const double old = buckets > 1 ? static_cast<double>(buckets) : 0.0;
      // The peak at a rehash is the inserted state's node with all earlier ones, plus the old and
      // new bucket arrays: say 11 states in 11 buckets growing to 23 gives 12 nodes and 34 bucket
      // pointers.
      largest = std::max(largest, static_cast<double>(size + 1) * node + bucket * (old + static_cast<double>(next)));
      buckets = next;
      // After a rehash to `next` buckets none follows until the table holds that many states, so
      // size jumps there.
      size = std::max(size + 1, buckets);
    }
    // The finished table, with all states and the last bucket array, may exceed every rehash peak.
    return std::max(largest, states * node + bucket * static_cast<double>(buckets));
  }
#endif
  // At a rehash, the old buckets (about one a state) beside the new ones (twice as many).
  return states * (node + 3 * bucket);
}

BasicStateDistribution& BasicStateDistribution::operator*=(const FockState& state) {
  *this = *this * state;
  return *this;
}

BasicStateDistribution& BasicStateDistribution::operator*=(const BasicStateDistribution& other) {
  *this = tensor_product(*this, other, 0);
  return *this;
}

BasicStateDistribution BasicStateDistribution::pow(unsigned long n) const {
  // n references to *this, so no copies are made; n = 0 gives an empty list.
  const BasicStateDistributionRefs factors(n, std::cref(*this));
  return tensor_product(factors, 0);
}

BSSamples BasicStateDistribution::sample(unsigned long count) const { return MathUtils::sample(*this, count); }

BasicStateDistribution operator*(const BasicStateDistribution& d, const FockState& state) {
  BasicStateDistribution result;
  result.reserve(d.size());
  for (const auto& [s, p] : d) result[s * state] = p;
  return result;
}

BasicStateDistribution operator*(const FockState& state, const BasicStateDistribution& d) {
  BasicStateDistribution result;
  result.reserve(d.size());
  for (const auto& [s, p] : d) result[state * s] = p;
  return result;
}

BasicStateDistribution operator*(const BasicStateDistribution& a, const BasicStateDistribution& b) {
  return tensor_product(a, b, 0);
}

BasicStateDistribution tensor_product(const BasicStateDistribution& a, const BasicStateDistribution& b,
                                      double prob_threshold) {
  BasicStateDistribution result;
  // a.size() * b.size() bounds the entry count before threshold pruning.
  result.reserve(a.size() * b.size());
  MathUtils::add_pair_products(a, b, prob_threshold, result,
                               [](const FockState& s1, const FockState& s2) { return s1 * s2; });
  return result;
}

BasicStateDistribution merge(const BasicStateDistribution& a, const BasicStateDistribution& b,
                             double prob_threshold) {
  BasicStateDistribution result;
  MathUtils::add_pair_products(a, b, prob_threshold, result,
                               [](const FockState& s1, const FockState& s2) { return s1.merge(s2); });
  return result;
}

BasicStateDistribution tensor_product(const std::vector<BasicStateDistribution>& list, double prob_threshold) {
  return MathUtils::tensor_product_of<BasicStateDistribution>(list, prob_threshold, FockState());
}

BasicStateDistribution tensor_product(const BasicStateDistributionRefs& list, double prob_threshold) {
  return MathUtils::tensor_product_of<BasicStateDistribution>(list, prob_threshold, FockState());
}

BasicStateDistribution merge(const std::vector<BasicStateDistribution>& list, double prob_threshold) {
  if (list.empty()) return {};
  if (list.size() == 1) return list.front();
  // An empty member leaves no pair to combine, so the whole merge is empty.
  for (const auto& d : list)
    if (d.empty()) return {};
  BasicStateDistribution result;
  // Starts from the vacuum, with weight 1.0, as wide as the first member's first state.
  MathUtils::inner_merge(list, result, FockState(list.front().begin()->first.m()), 1.0, prob_threshold);
  return result;
}

BasicStateDistribution photon_threshold_simplification(const BasicStateDistribution& d, int photon_threshold) {
  BasicStateDistribution result;
  // += so states capped alike add up: with threshold 1, |2,0> and |1,0> land on one entry.
  for (const auto& [s, p] : d) result[s.threshold_detection(photon_threshold)] += p;
  return result;
}

BasicStateDistribution group_modes_simplification(const BasicStateDistribution& d, int group_size) {
  if (group_size <= 0) throw std::invalid_argument("group_size must be positive");
  BasicStateDistribution result;
  if (d.empty()) return result;
  const int m = d.begin()->first.m();
  // For example, m = 5 and group_size = 2 give 3 groups.
  const auto groups = static_cast<std::size_t>(std::ceil(static_cast<double>(m) / group_size));
  std::vector<int> counts;
  std::vector<int> grouped(groups);
  for (const auto& [s, p] : d) {
    // A wider state would address groups past the end of the grouped list.
    if (s.m() > m)
      throw std::invalid_argument(
          fmt::format("Cannot group a state of {} modes in a distribution of {} modes", s.m(), m));
    s.to_vect(counts);
    // grouped is reused for every state, so it is cleared first.
    std::fill(grouped.begin(), grouped.end(), 0);
    // Mode i goes to group i / group_size: |1,0,2,1,3> with group_size 2 becomes |1,3,3>; a
    // narrower state leaves its last groups at zero.
    for (std::size_t i = 0; i < counts.size(); ++i) grouped[i / static_cast<std::size_t>(group_size)] += counts[i];
    result[FockState(grouped)] += p;
  }
  return result;
}
