// Heralding and post-selection of the strong simulator's output.
#include "simulators/strong_simulator.hpp"

#include <algorithm>

// Every herald mode must hold exactly its expected count, a herald beyond the counts rejecting the
// state, and then the post-selection, if any, must pass.
bool StrongSimulator::accept_state(const std::vector<int>& counts) const {
  for (const auto& [mode, expected] : heralds)
    if (mode >= counts.size() || counts[mode] != expected) return false;
  if (postselect.empty()) return true;
  return postselect(counts);
}

// Walks the heralds, sorted by mode, in step with the modes to skip them; writes beyond `reduced`
// are dropped.
void StrongSimulator::remove_heralds(const std::vector<int>& counts, std::vector<int>& reduced) const {
  auto herald = heralds.begin();
  std::size_t out = 0;
  for (std::size_t mode = 0; mode < counts.size(); ++mode) {
    if (herald != heralds.end() && herald->first == mode) {
      ++herald;
      continue;
    }
    if (out < reduced.size()) reduced[out] = counts[mode];
    ++out;
  }
}

bool StrongSimulator::heralds_compatible_threshold(const FockState& state) const {
  for (const auto& [mode, expected] : heralds)
    if ((state[mode] > 0) != (expected > 0)) return false;
  return true;
}

BasicStateDistribution StrongSimulator::postselect_distribution(const BasicStateDistribution& distribution) {
  if (distribution.empty()) return distribution;
  const bool reduce = !keep_heralds && !heralds.empty();
  std::vector<int> reduced;
  if (reduce) {
    const int m = distribution.begin()->first.m();
    // The reduced size is taken from the first state's mode count and clamped at zero.
    reduced.resize(static_cast<std::size_t>(std::max(m - static_cast<int>(heralds.size()), 0)));
  }

  // The accepted mass is summed as such, so that nothing accepted gives exactly 0.
  double accepted = 0;
  BasicStateDistribution result;
  std::vector<int> counts;
  for (const auto& [state, p] : distribution) {
    state.to_vect(counts);
    if (!accept_state(counts)) continue;
    accepted += p;
    if (!reduce) {
      result[state] = p;
    } else {
      remove_heralds(counts, reduced);
      result[FockState(reduced)] = p;
    }
  }
  if (!result.empty()) result.normalize();
  // Multiplied by the accepted mass before normalization, not after.
  logical_perf *= accepted;
  return result;
}
