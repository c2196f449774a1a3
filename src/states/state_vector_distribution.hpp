#pragma once

#include "states/any_fock_state.hpp"
#include "states/distribution_math.hpp"
#include "states/state_vector.hpp"

#include <functional>
#include <unordered_map>
#include <vector>

/// Mixed state: a hash map state vector -> probability (maximum load factor 1), plus `n_max`, the
/// largest total photon count of its vectors. The map does not maintain `n_max`: whoever fills
/// the distribution does, and the operations below set it on their results.
class StateVectorDistribution : public std::unordered_map<StateVector, double> {
 public:
  using map_t = std::unordered_map<StateVector, double>;
  using map_t::map_t;

  /// Largest total photon count that a vector of the distribution can hold; 0 for a new one.
  int n_max = 0;

  /// Divides every probability by their sum; a zero sum only logs a warning on the User channel.
  void normalize();
  /// Every vector w replaced by w (x) `v`.
  StateVectorDistribution& operator*=(const StateVector& v);
  /// Tensor product with `other`, threshold 0.
  StateVectorDistribution& operator*=(const StateVectorDistribution& other);
  /// n-fold tensor power: pow(0) is empty, pow(1) a copy.
  StateVectorDistribution pow(unsigned long n) const;
  /// `count` vectors (copies) drawn on the calling thread's generator; runtime error when empty.
  std::vector<StateVector> sample(unsigned long count) const;
};

/// Non-owning list of factors for the n-ary tensor product.
using StateVectorDistributionRefs = std::vector<std::reference_wrapper<const StateVectorDistribution>>;

/// Every vector w replaced by w (x) `v`; n_max grows by the largest photon count of `v` (0 when it
/// has no component). An empty distribution gives an empty result with n_max 0.
StateVectorDistribution operator*(const StateVectorDistribution& d, const StateVector& v);
/// Every vector w replaced by `v` (x) w; n_max as above.
StateVectorDistribution operator*(const StateVector& v, const StateVectorDistribution& d);
/// The same with the one-component vector of `s`.
StateVectorDistribution operator*(const StateVectorDistribution& d, const AnyFockState& s);
StateVectorDistribution operator*(const AnyFockState& s, const StateVectorDistribution& d);
/// tensor_product(a, b, 0).
StateVectorDistribution operator*(const StateVectorDistribution& a, const StateVectorDistribution& b);

/// Entries (w1 (x) w2, p1*p2) for every pair with `prob_threshold` <= |p1*p2|; equal vectors add up.
/// n_max = a.n_max + b.n_max, or 0 when a is empty.
StateVectorDistribution tensor_product(const StateVectorDistribution& a, const StateVectorDistribution& b,
                                       double prob_threshold);
/// Tensor product of the list in order, pruned so that only products >= `prob_threshold` are kept
/// (non-negative probabilities); n_max is the sum of the members'. A list of one is copied as is,
/// an empty list or member gives an empty result with n_max 0.
StateVectorDistribution tensor_product(const std::vector<StateVectorDistribution>& list, double prob_threshold);
StateVectorDistribution tensor_product(const StateVectorDistributionRefs& list, double prob_threshold);
