#pragma once

#include "runtime/rng.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

/// Generic machinery of the distributions: normalisation, pairwise and n-ary products with the
/// threshold list of the recursion, and the discrete draw over the calling thread's generator.
namespace MathUtils {
namespace details {

/// Logs "Unable to normalize an object with only null components" on the User channel.
void warn_null_components();

/// The factor behind a list element that is either a distribution or a reference to one.
template <typename T>
const auto& factor_of(const T& item) noexcept {
  if constexpr (requires { item.get(); }) {
    return item.get();
  } else {
    return item;
  }
}

/// Adds `q` to the entry of `key` (coinciding products add up rather than overwrite each other).
template <typename Dist, typename Key>
void add_entry(Dist& result, Key&& key, double q) {
  result[std::forward<Key>(key)] += q;
}

/// Product policy of the recursion: the partial state is tensored with the factor's state.
struct TensorProd {
  template <typename S>
  static S apply(const S& partial, const S& s) {
    return partial * s;
  }
  template <typename Dist, typename Key>
  static void store(Dist& result, Key&& key, double q) {
    add_entry(result, std::forward<Key>(key), q);
  }
};

/// Merge policy of the recursion: the photons of the factor's state join the partial state's modes.
struct Merge {
  template <typename S>
  static S apply(const S& partial, const S& s) {
    if constexpr (requires { partial.merge(s); }) {
      return partial.merge(s);
    } else {
      return merge(partial, s);
    }
  }
  template <typename Dist, typename Key>
  static void store(Dist& result, Key&& key, double q) {
    add_entry(result, std::forward<Key>(key), q);
  }
};

/// Largest probability of a non-empty distribution (a plain maximum, not of absolute values).
template <typename Dist>
double max_probability(const Dist& d) {
  auto it = d.begin();
  double best = it->second;
  for (++it; it != d.end(); ++it) best = std::max(best, it->second);
  return best;
}

/// Level thresholds of an n-ary product of factors D0..D(k-1) with threshold t:
/// [t, t/M(k-1), t/M(k-1)/M(k-2), ..., t/M(k-1)/.../M1], Mj the largest probability of Dj.
/// The recursion reads it from the back: factor i is tested against t/M(k-1)/.../M(i+1).
template <typename List>
std::vector<double> get_thresholds(const List& list, double prob_threshold) {
  std::vector<double> thresholds;
  thresholds.reserve(list.size());
  double running = prob_threshold;
  thresholds.push_back(running);
  for (std::size_t j = list.size() - 1; thresholds.size() < list.size(); --j) {
    running /= max_probability(factor_of(list[j]));
    thresholds.push_back(running);
  }
  return thresholds;
}

/// Depth-first walk over one entry per factor in first..last; a partial product q = prob*p is
/// abandoned when it is below its level threshold (or not a number). Finished products are
/// stored in `result` as `Policy` says. The walk keeps its own stack (one partial state and one
/// cursor per factor), so a list of any length costs heap, not call stack.
template <typename Policy, typename It, typename Dist, typename State>
void inner_tensor_product(It first, It last, Dist& result, const State& state, double prob,
                          std::vector<double>::const_reverse_iterator threshold) {
  using Cursor = decltype(factor_of(*first).begin());
  struct Level {
    It factor;
    Cursor next;
    double prob;
  };
  if (first == last) {
    Policy::store(result, State(state), prob);
    return;
  }
  const auto depth = static_cast<std::size_t>(std::distance(first, last));
  std::vector<double> levels(depth);
  for (std::size_t i = 0; i < depth; ++i, ++threshold) levels[i] = *threshold;
  // partial[i] is the product of the entries chosen in factors 0..i-1; partial[0] is `state`.
  std::vector<State> partial;
  partial.reserve(depth);
  partial.push_back(state);
  std::vector<Level> stack;
  stack.reserve(depth);
  stack.push_back({first, factor_of(*first).begin(), prob});
  while (!stack.empty()) {
    Level& top = stack.back();
    const std::size_t i = stack.size() - 1;
    if (top.next == factor_of(*top.factor).end()) {
      stack.pop_back();
      partial.pop_back();
      continue;
    }
    const auto& [s, p] = *top.next;
    ++top.next;
    const double q = top.prob * p;
    if (!(q >= levels[i])) continue;
    const It next = std::next(top.factor);
    if (next == last) {
      Policy::store(result, Policy::apply(partial[i], s), q);
    } else {
      partial.push_back(Policy::apply(partial[i], s));
      stack.push_back({next, factor_of(*next).begin(), q});
    }
  }
}

/// Entries worth reserving for an n-ary product: the product of the sizes, bounded for a positive
/// threshold t by prod_i(sum_j |p_ij|) / t (no more tuples than that can reach t).
template <typename List>
std::size_t product_reserve(const List& list, double prob_threshold) {
  double count = 1;
  double mass = 1;
  for (const auto& item : list) {
    const auto& d = factor_of(item);
    count *= static_cast<double>(d.size());
    double sum = 0;
    for (const auto& entry : d) sum += std::abs(entry.second);
    mass *= sum;
  }
  if (prob_threshold > 0) count = std::min(count, std::floor(mass / prob_threshold) + 1);
  // Past this the bound may be loose: let the map grow with its entries instead.
  constexpr double cap = 1 << 22;
  return static_cast<std::size_t>(std::isnan(count) ? 0 : std::min(count, cap));
}

/// Cumulative table of a discrete distribution over weights, as the standard library builds it:
/// weights divided by their sum, running sums, the last forced to 1. Fewer than two weights give
/// an empty table, which always yields index 0 without drawing.
class DiscreteTable {
 public:
  explicit DiscreteTable(std::vector<double> weights);

  /// Index of the next draw from `gen`: the first running sum not below u, u canonical in [0, 1).
  std::size_t operator()(std::mt19937& gen) const {
    if (cumulative_.empty()) return 0;
    const double u = canonical(gen);
    return static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) -
                                    cumulative_.begin());
  }

  /// u = (x1 + x2*2^32) * 2^-64 from two successive 32-bit outputs, kept below 1.
  static double canonical(std::mt19937& gen) {
    const double x1 = static_cast<double>(gen());
    const double x2 = static_cast<double>(gen());
    const double u = (x1 + x2 * 4294967296.0) * 0x1p-64;
    return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
  }

 private:
  std::vector<double> cumulative_;
};

}  // namespace details

/// `count` draws from `values` with chances proportional to `probabilities`, on the calling
/// thread's generator; each result refers to an element of `values`.
template <typename T>
std::vector<std::reference_wrapper<const T>> samples(unsigned long count, const std::vector<T>& values,
                                                     const std::vector<double>& probabilities) {
  const details::DiscreteTable table(probabilities);
  std::vector<std::reference_wrapper<const T>> drawn;
  drawn.reserve(count);
  for (unsigned long i = 0; i < count; ++i) drawn.emplace_back(values[table(RNG::rng)]);
  return drawn;
}

/// Divides every probability of `d` by their sum; a zero sum only logs a warning.
template <typename Dist>
void normalize(Dist& d) {
  double sum = 0;
  for (const auto& entry : d) sum += entry.second;
  if (sum == 0) {
    details::warn_null_components();
    return;
  }
  for (auto& entry : d) entry.second /= sum;
}

/// `count` keys of `d` (copies) drawn with chances proportional to their probabilities on the
/// calling thread's generator; runtime error when `d` is empty.
template <typename Dist>
std::vector<typename Dist::key_type> sample(const Dist& d, unsigned long count) {
  if (d.empty()) throw std::runtime_error("Unable to sample from empty distribution");
  // Pointers into the map's nodes: the keys are copied once per draw, not once per entry.
  std::vector<const typename Dist::key_type*> keys;
  std::vector<double> probabilities;
  keys.reserve(d.size());
  probabilities.reserve(d.size());
  for (const auto& [k, p] : d) {
    keys.push_back(&k);
    probabilities.push_back(p);
  }
  std::vector<typename Dist::key_type> drawn;
  drawn.reserve(count);
  for (const typename Dist::key_type* k : samples(count, keys, probabilities)) drawn.push_back(*k);
  return drawn;
}

/// Adds (combine(k1, k2), p1*p2) to `result` for every pair of entries of `a` and `b` with
/// `prob_threshold` <= |p1*p2|; coinciding keys add up.
template <typename Dist, typename Combine>
void add_pair_products(const Dist& a, const Dist& b, double prob_threshold, Dist& result, Combine combine) {
  for (const auto& [k1, p1] : a) {
    for (const auto& [k2, p2] : b) {
      const double p = p1 * p2;
      if (!(prob_threshold <= std::abs(p))) continue;
      result[combine(k1, k2)] += p;
    }
  }
}

/// Starts the tensor-product recursion over `list` from (`initial_state`, `prob`) into `result`.
/// `Policy` may wrap details::TensorProd, e.g. to watch the result grow.
template <typename Policy = details::TensorProd, typename List, typename Dist, typename State>
void inner_tensor_product(const List& list, Dist& result, const State& initial_state, double prob,
                          double prob_threshold) {
  const std::vector<double> thresholds = details::get_thresholds(list, prob_threshold);
  details::inner_tensor_product<Policy>(list.begin(), list.end(), result, initial_state, prob, thresholds.crbegin());
}

/// Starts the merge recursion over `list` from (`initial_state`, `prob`) into `result`.
/// `Policy` may wrap details::Merge, e.g. to watch the result grow.
template <typename Policy = details::Merge, typename List, typename Dist, typename State>
void inner_merge(const List& list, Dist& result, const State& initial_state, double prob, double prob_threshold) {
  const std::vector<double> thresholds = details::get_thresholds(list, prob_threshold);
  details::inner_tensor_product<Policy>(list.begin(), list.end(), result, initial_state, prob, thresholds.crbegin());
}

/// Tensor product of the factors of `list` in order from `neutral` (the state neutral on the left),
/// pruned at `prob_threshold`: empty for an empty list or member, a copy for a list of one. A
/// distribution that records `n_max` gets the sum of its factors'.
template <typename Dist, typename Policy = details::TensorProd, typename List, typename State>
Dist tensor_product_of(const List& list, double prob_threshold, const State& neutral) {
  using details::factor_of;
  if (list.empty()) return {};
  if (list.size() == 1) return factor_of(list.front());
  for (const auto& item : list)
    if (factor_of(item).empty()) return {};
  Dist result;
  if constexpr (requires { result.n_max; }) {
    for (const auto& item : list) result.n_max += factor_of(item).n_max;
  }
  result.reserve(details::product_reserve(list, prob_threshold));
  inner_tensor_product<Policy>(list, result, neutral, 1.0, prob_threshold);
  return result;
}

}  // namespace MathUtils
