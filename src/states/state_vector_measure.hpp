#pragma once

#include "states/any_fock_state.hpp"
#include "states/fock_state.hpp"
#include "states/state_vector.hpp"
#include "states/state_vector_distribution.hpp"

#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

/// Outcome of a measurement: detected counts on the measured modes -> (probability, remaining vector).
using StateVectorMeasurement = std::unordered_map<FockState, std::pair<double, StateVector>>;

/// Normalises `v`, then collapses it on `modes`: each detection with the summed |a|^2 of its
/// components and the (unnormalised) vector of the other modes, tags and annotations dropped.
/// Repeated modes count once; a mode outside 0..m-1 raises std::out_of_range before `v` changes.
StateVectorMeasurement measure(StateVector& v, const std::vector<int>& modes);

/// One component drawn with probability |a|^2: u is drawn, `v` normalised, then |a|^2 subtracted
/// from u in map order until u < 0. Runtime error when `v` is empty after normalisation.
const AnyFockState& sample(StateVector& v);

/// `count` components drawn with probabilities |a|^2 from one cumulative table (binary search per
/// draw); normalises `v`. Runtime error for count >= 1 when `v` is empty after normalisation.
std::vector<std::reference_wrapper<const AnyFockState>> samples(StateVector& v, unsigned long count);

/// Components grouped by photon count per noise tag, ascending by that signature: each group's
/// normalised vector with its summed |a|^2 (n_max 0). Invalid argument for an annotated component.
StateVectorDistribution split_by_photon_and_tag_count(const StateVector& v);
