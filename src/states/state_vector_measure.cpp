/*
 * Measures and samples pure state vectors, and splits them into mixed states. measure checks the
 * modes, normalises, then splits each component's per-mode counts into detected and remaining
 * parts, grouping coherent contributions by detection. sample and samples draw components with
 * weight |a|^2 from RNG::rng. split_by_photon_and_tag_count groups components by their photon
 * count per noise tag. The functions that normalise take v by non-const reference because
 * normalisation rescales it and drops null components in place. The references they return point
 * into v's components, so erasing those components or destroying v invalidates them.
 */
#include "states/state_vector_measure.hpp"

#include "runtime/rng.hpp"
#include "states/distribution_math.hpp"

#include <fmt/format.h>

#include <complex>
#include <map>
#include <stdexcept>
#include <type_traits>

namespace {

// Marked noreturn so callers can use it as a branch without a following return.
[[noreturn]] void throw_empty_vector() { throw std::runtime_error("Unable to sample from empty state vector"); }

// Per-mode photon counts of a state of any kind.
void counts_of(const AnyFockState& s, std::vector<int>& counts) {
  std::visit(
      [&counts](const auto& held) {
        // A plain FockState holds its counts directly; every other alternative is reached through
        // its state().
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, FockState>) {
          held.to_vect(counts);
        } else {
          held.state().to_vect(counts);
        }
      },
      s);
}

// Photon count per noise tag, indexed by tag up to the largest present.
std::vector<int> signature_of(const AnyFockState& s) {
  // A perfect state has a single signature entry, its photon count: |1,2> gives {3}.
  if (const auto* perfect = std::get_if<FockState>(&s)) return {perfect->n()};
  if (const auto* noisy = std::get_if<NoisyFockState>(&s)) {
    const std::map<int, FockState> by_tag = noisy->split_state();
    // The size is the largest tag plus 1, so absent tags in between stay 0. Tags 0 and 2 holding 1
    // and 3 photons give {1, 0, 3}.
    std::vector<int> signature(by_tag.empty() ? 0 : static_cast<std::size_t>(by_tag.rbegin()->first) + 1);
    for (const auto& [tag, state] : by_tag) signature[static_cast<std::size_t>(tag)] = state.n();
    return signature;
  }
  // Reached for any alternative that is neither a FockState nor a NoisyFockState.
  throw std::invalid_argument("Annotated FockState can't be split");
}

}  // namespace

StateVectorMeasurement measure(StateVector& v, const std::vector<int>& modes) {
  const int m = v.modeCount();
  // One flag per mode, so a mode repeated in modes simply sets its flag again.
  std::vector<char> measured(static_cast<std::size_t>(m), 0);
  // Checked before anything changes: measuring a mode the vector lacks would detect nothing.
  for (const int mode : modes) {
    if (mode < 0 || mode >= m)
      throw std::out_of_range(fmt::format("Cannot measure mode {} of a state vector of {} modes", mode, m));
    measured[static_cast<std::size_t>(mode)] = 1;
  }
  // This runs only after every mode passed the check, so an invalid mode leaves v untouched.
  // Afterwards the values p sum to 1, unless v had no non-zero amplitude.
  v.normalize();

  StateVectorMeasurement result;
  // These buffers are reused across components to avoid reallocating them for each one.
  std::vector<int> counts, detected, remaining;
  for (auto it = v.begin_unnormalized(); it != v.end(); ++it) {
    const auto& [state, amplitude] = *it;
    counts_of(state, counts);
    detected.clear();
    remaining.clear();
    for (int i = 0; i < m; ++i) {
      // Modes beyond the length of counts read as 0 photons.
      const int c = static_cast<std::size_t>(i) < counts.size() ? counts[static_cast<std::size_t>(i)] : 0;
      (measured[static_cast<std::size_t>(i)] ? detected : remaining).push_back(c);
    }
    const double p = std::norm(amplitude);
    // The remaining state is scaled by its amplitude, so components with the same detection add
    // coherently. Building a plain FockState drops tags and annotations.
    StateVector contribution = StateVector(AnyFockState(FockState(remaining))) * amplitude;
    FockState detection(detected);
    const auto found = result.find(detection);
    // For (|1,0>+|0,1>)/√2 measured on mode 0, detections |1> and |0> each get p = 0.5, with
    // remaining vectors |0>/√2 and |1>/√2.
    if (found == result.end()) {
      result.emplace(std::move(detection), std::make_pair(p, std::move(contribution)));
    } else {
      found->second.first += p;
      found->second.second += contribution;
    }
  }
  return result;
}

const AnyFockState& sample(StateVector& v) {
  // The draw comes first: it is consumed even when the vector turns out empty.
  double u = MathUtils::details::DiscreteTable::canonical(RNG::rng);
  v.normalize();
  if (v.empty()) throw_empty_vector();
  for (auto it = v.begin_unnormalized(); it != v.end(); ++it) {
    // With weights 0.25 and 0.75 and u = 0.6, u becomes 0.35 and then -0.4, so the second
    // component is drawn.
    u -= std::norm(it->second);
    if (u < 0) return it->first;
  }
  // Rounding left u at or above 0 after the last component.
  return v.begin_unnormalized()->first;
}

std::vector<std::reference_wrapper<const AnyFockState>> samples(StateVector& v, unsigned long count) {
  v.normalize();
  std::vector<std::reference_wrapper<const AnyFockState>> drawn;
  // Returning before the empty check means that count 0 on an empty vector raises no error.
  if (count == 0) return drawn;
  if (v.empty()) throw_empty_vector();

  std::vector<const AnyFockState*> states;
  std::vector<double> weights;
  states.reserve(v.size());
  weights.reserve(v.size());
  for (auto it = v.begin_unnormalized(); it != v.end(); ++it) {
    // The pointers stay valid because v is not modified after normalize() in this function.
    states.push_back(&it->first);
    weights.push_back(std::norm(it->second));
  }
  // The table is built once and serves every draw; the index it returns lines up with states.
  const MathUtils::details::DiscreteTable table(std::move(weights));
  drawn.reserve(count);
  for (unsigned long i = 0; i < count; ++i) drawn.emplace_back(*states[table(RNG::rng)]);
  return drawn;
}

StateVectorDistribution split_by_photon_and_tag_count(const StateVector& v) {
  // A std::map orders the groups lexicographically by signature vector.
  std::map<std::vector<int>, std::pair<StateVector, double>> groups;
  for (auto it = v.begin_unnormalized(); it != v.end(); ++it) {
    const auto& [state, amplitude] = *it;
    // operator[] starts a new group with an empty vector and probability 0.
    auto& [vector, probability] = groups[signature_of(state)];
    vector += StateVector(state) * amplitude;
    probability += std::norm(amplitude);
  }
  StateVectorDistribution result;
  for (auto& [signature, group] : groups) {
    // Only the group vector is normalised. The probabilities stay raw sums of |a|^2, so they total
    // 1 only when v itself had norm 1.
    group.first.normalize();
    result[group.first] = group.second;
  }
  return result;
}
