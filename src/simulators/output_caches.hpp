#pragma once

#include "states/basic_state_distribution.hpp"
#include "states/fock_state.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

/// Per-group output caches of the strong simulator and the depth-first products that recombine
/// the groups of one input. n is a selection count, k the photon count of a group state.
namespace simulators::details {

/// Output list of one group by value: (states, probabilities), probabilities[i] belonging to states[i].
using ListMergeValue = std::pair<std::vector<FockState>, std::vector<double>>;
/// Output state -> position in a probability vector.
using OutputIndex = std::unordered_map<FockState, std::uint64_t>;
/// The keys of an OutputIndex by position: entry a is the state of position a.
using OutputPositions = std::vector<const FockState*>;

/// A cached output list of one group: states and probabilities by reference, with the largest
/// probability, which bounds every product the list can still contribute to.
template <typename States>
struct BoundedList {
  std::reference_wrapper<const States> first;
  std::reference_wrapper<const std::vector<double>> second;
  double max = 0;
};
/// Output list of one group by reference.
using ListMergeRef = BoundedList<std::vector<FockState>>;
/// Output list of one group as (states by position of a shared index, probabilities).
using MapMergeRef = BoundedList<OutputPositions>;

namespace merge_detail {

template <typename T>
const T& get(const T& x) noexcept {
  return x;
}
template <typename T>
const T& get(const std::reference_wrapper<T>& x) noexcept {
  return x.get();
}

inline const FockState& state_at(const std::vector<FockState>& states, std::size_t b) { return states[b]; }
inline const FockState& state_at(const OutputPositions& states, std::size_t b) { return *states[b]; }

template <typename States, typename Probabilities>
double largest(const std::pair<States, Probabilities>& list) {
  double max = 0;
  for (const double p : get(list.second)) max = std::max(max, p);  // NaN never raises the bound
  return max;
}
template <typename States>
double largest(const BoundedList<States>& list) {
  return list.max;
}

/// bounds[i] = prod_{j >= i} (largest probability of list j), bounds[K] = 1, with a relative margin
/// that covers the rounding of the products it is compared with.
template <typename List>
std::vector<double> suffix_bounds(const std::vector<List>& lists) {
  std::vector<double> bounds(lists.size() + 1, 1.0);
  for (std::size_t i = lists.size(); i-- > 0;) bounds[i] = bounds[i + 1] * largest(lists[i]);
  for (double& b : bounds) b *= 1.0 + 1e-12;
  return bounds;
}

}  // namespace merge_detail

/// Called as a run's output distribution grows (its outputs are not counted before the run): from
/// 2^12 states, at each quarter of the way from a power of two to the next, MemoryLimitError unless
/// the table can take the next quarter, and `beside` more bytes that the run takes meanwhile.
void watch_output_growth(const BasicStateDistribution& outputs, double beside = 0);

/// What watch_output_growth counted last for the next quarter of `outputs`, which they may still take.
double output_growth_bytes(const BasicStateDistribution& outputs);

/// Watches a table of outputs as it grows, one output at a time: watch_output_growth at each size
/// where it is due, and one comparison for each output added in between (what the table takes from
/// one watch to the next, the first counted).
class OutputGrowthWatch {
 public:
  /// A watch that never looks.
  OutputGrowthWatch() noexcept = default;
  /// Watches `outputs` from their size now, with `beside` more bytes that the run takes meanwhile.
  explicit OutputGrowthWatch(const BasicStateDistribution& outputs, double beside = 0) noexcept;

  /// After an output was added to `outputs`, new or not.
  void added(const BasicStateDistribution& outputs) {
    if (outputs.size() >= due_) watch(outputs);
  }

 private:
  void watch(const BasicStateDistribution& outputs);
  std::size_t due_ = static_cast<std::size_t>(-1);  // the next size at which a watch is due
  double beside_ = 0;
};

/// Recursion of the merges on level i with the merged state s of weight w. A branch stops when
/// t > w * (the largest product the remaining lists can give): no leaf below it could reach t.
template <typename List>
void _innerMerge(const std::vector<List>& lists, const std::vector<double>& bounds, std::size_t i, const FockState& s,
                 double w, double t, BasicStateDistribution& out, OutputGrowthWatch& watch) {
  if (i == lists.size()) {
    out[s] += w;
    watch.added(out);
    return;
  }
  const auto& states = merge_detail::get(lists[i].first);
  const std::vector<double>& probabilities = merge_detail::get(lists[i].second);
  const std::size_t size = std::min(states.size(), probabilities.size());
  const double rest = bounds[i + 1];
  for (std::size_t b = 0; b < size; ++b) {
    const double w2 = probabilities[b] * w;
    if (!(t > w2 * rest))
      _innerMerge(lists, bounds, i + 1, s.merge(merge_detail::state_at(states, b)), w2, t, out, watch);
  }
}

/// Product distribution of K output lists: every choice of one state per list, photons put
/// together, weight = product of the chosen probabilities; only products of at least `t` are kept
/// (equality and NaN go on), whole branches being cut as soon as they cannot reach `t`;
/// coinciding states add up. Empty when K = 0 or when any list has no probability. With `watched`
/// at 0 or more, the table's growth is watched (watch_output_growth) with that many bytes beside it.
template <typename List>
BasicStateDistribution listMerge(const std::vector<List>& lists, double t, double watched = -1) {
  BasicStateDistribution out;
  if (lists.empty()) return out;
  for (const List& list : lists)
    if (merge_detail::get(list.second).empty()) return out;
  const std::vector<double> bounds = merge_detail::suffix_bounds(lists);
  const auto& states = merge_detail::get(lists[0].first);
  const std::vector<double>& probabilities = merge_detail::get(lists[0].second);
  const std::size_t size = std::min(states.size(), probabilities.size());
  OutputGrowthWatch watch = watched >= 0 ? OutputGrowthWatch(out, watched) : OutputGrowthWatch();
  for (std::size_t a = 0; a < size; ++a) {
    const double w = probabilities[a];
    if (!(t > w * bounds[1])) _innerMerge(lists, bounds, 1, merge_detail::state_at(states, a), w, t, out, watch);
  }
  return out;
}

/// listMerge over the positions of shared indexes: positions beyond a group's vector are absent.
inline BasicStateDistribution mapMerge(const std::vector<MapMergeRef>& lists, double t, double watched = -1) {
  return listMerge(lists, t, watched);
}

/// Bytes of the buckets that an output index reserved for `states` states allocates.
double index_bucket_bytes(double states);

/// Keeps every output state and probability of every group, aligned with the backend's output space.
class VectorCache {
 public:
  using merge_list_t = ListMergeRef;

  /// Absolute pruning threshold of the merges.
  double threshold = 0;
  /// n -> k -> output states of (n, k), fetched once.
  std::map<int, std::map<int, std::vector<FockState>>> output_states;
  /// n -> group -> output probabilities, aligned with output_states of (n, group photon count).
  std::map<int, std::unordered_map<FockState, std::vector<double>>> results;
  /// n -> group -> largest of its probabilities.
  std::map<int, std::unordered_map<FockState, double>> maxima;

  /// Stores fetch() as the output states of (n, k) unless they are held already.
  void set_output_states(int n, int k, const std::function<std::vector<FockState>()>& fetch);
  /// Keeps the group's probabilities (one per output state of its (n, k)); max_p is unused.
  void add_result(int n, const FockState& group, double max_p, std::vector<double> probabilities);
  /// The merge list of the group under n (an empty list when nothing is stored).
  merge_list_t merge_entry(int n, const FockState& group) const;
  /// listMerge(lists, threshold / p); empty when p is 0.
  BasicStateDistribution merge(const std::vector<merge_list_t>& lists, double p, double watched = -1) const;
};

/// Keeps, per group, only the outputs at or above threshold / max_p, indexed through one
/// dictionary of output states shared by all groups of the same (n, k).
class MapCache {
 public:
  using merge_list_t = MapMergeRef;

  /// n -> k -> output state -> position in the groups' vectors.
  std::map<int, std::map<int, OutputIndex>> output_index;
  /// n -> k -> the states of output_index by position (pointers to its keys, which never move).
  std::map<int, std::map<int, OutputPositions>> output_positions;
  /// n -> group -> kept probabilities by position; a vector may be shorter than its index.
  std::map<int, std::unordered_map<FockState, std::vector<double>>> results;
  /// n -> group -> largest of its kept probabilities.
  std::map<int, std::unordered_map<FockState, double>> maxima;
  /// Absolute pruning threshold.
  double threshold = 0;
  /// Output states of the current (n, k) only.
  std::vector<FockState> output_states;
  int current_n = 0;
  int current_k = 0;

  /// Makes fetch() the current output states unless (n, k) is current and its states are held.
  void set_output_states(int n, int k, const std::function<std::vector<FockState>()>& fetch);
  /// Indexes and keeps the outputs of probability >= threshold / max_p; nothing when max_p is 0.
  void add_result(int n, const FockState& group, double max_p, const std::vector<double>& probabilities);
  /// Frees the current output states.
  void clear_internal_cache();
  /// The merge list of the group under n (empty lists when nothing is stored).
  merge_list_t merge_entry(int n, const FockState& group) const;
  /// mapMerge(lists, threshold / p); empty when p is 0.
  BasicStateDistribution merge(const std::vector<merge_list_t>& lists, double p, double watched = -1) const;
};

}  // namespace simulators::details
