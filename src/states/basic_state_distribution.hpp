#pragma once

#include "states/bs_samples.hpp"
#include "states/distribution_math.hpp"
#include "states/fock_state.hpp"

#include <functional>
#include <unordered_map>
#include <vector>

/// Probability distribution over perfect Fock states: a hash map state -> probability (maximum
/// load factor 1). Values are not constrained (any sign, any total) and mode counts may differ.
class BasicStateDistribution : public std::unordered_map<FockState, double> {
 public:
  using map_t = std::unordered_map<FockState, double>;
  using map_t::map_t;

  /// Divides every probability by their sum; a zero sum only logs a warning on the User channel.
  void normalize();
  /// Every state s replaced by s (x) `state`.
  BasicStateDistribution& operator*=(const FockState& state);
  /// Tensor product with `other`, threshold 0.
  BasicStateDistribution& operator*=(const BasicStateDistribution& other);
  /// n-fold tensor power: pow(0) is empty, pow(1) a copy.
  BasicStateDistribution pow(unsigned long n) const;
  /// `count` states drawn on the calling thread's generator; runtime error when empty.
  BSSamples sample(unsigned long count) const;
};

/// Non-owning list of factors for the n-ary operations.
/// Bytes that a distribution's table takes for each state of `photons` photons beside its bucket:
/// the node (the state, its probability, a link and the cached hash) in a block of the allocator,
/// and a long state's code in another.
double distribution_node_bytes(int photons);

/// Bytes that a hash table (maximum load factor 1) of `states` entries of `node` bytes each takes
/// at its largest while it grows by insertions: its nodes and its buckets, whose array the table
/// makes anew, about twice as large, beside the old one each time it fills up.
double grown_table_bytes(double states, double node);

using BasicStateDistributionRefs = std::vector<std::reference_wrapper<const BasicStateDistribution>>;

/// Every state s replaced by s (x) `state`, probabilities unchanged.
BasicStateDistribution operator*(const BasicStateDistribution& d, const FockState& state);
/// Every state s replaced by `state` (x) s, probabilities unchanged.
BasicStateDistribution operator*(const FockState& state, const BasicStateDistribution& d);
/// tensor_product(a, b, 0).
BasicStateDistribution operator*(const BasicStateDistribution& a, const BasicStateDistribution& b);

/// Entries (s1 (x) s2, p1*p2) for every pair with `prob_threshold` <= |p1*p2|; coinciding states add up.
BasicStateDistribution tensor_product(const BasicStateDistribution& a, const BasicStateDistribution& b,
                                      double prob_threshold);
/// Entries (s1 merged with s2, p1*p2) for every pair with `prob_threshold` <= |p1*p2|; coinciding states add up.
BasicStateDistribution merge(const BasicStateDistribution& a, const BasicStateDistribution& b,
                             double prob_threshold);

/// Tensor product of the list in order, pruned so that only products >= `prob_threshold` are kept
/// (non-negative probabilities); a list of one is copied as is, an empty list or member gives empty.
BasicStateDistribution tensor_product(const std::vector<BasicStateDistribution>& list, double prob_threshold);
BasicStateDistribution tensor_product(const BasicStateDistributionRefs& list, double prob_threshold);
/// Merge of the list from the vacuum of the first state's mode count, pruned as tensor_product.
BasicStateDistribution merge(const std::vector<BasicStateDistribution>& list, double prob_threshold);

/// Every state capped at `photon_threshold` photons per mode; coinciding results add up.
BasicStateDistribution photon_threshold_simplification(const BasicStateDistribution& d, int photon_threshold);
/// Modes summed in consecutive groups of `group_size` (ceil(m / group_size) groups); coinciding results add up.
BasicStateDistribution group_modes_simplification(const BasicStateDistribution& d, int group_size);
