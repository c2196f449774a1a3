/*
 * Shared parts of the probability backends: the normalized distribution built from a backend's
 * probabilities, default memory planning, memory checks before large allocations, and the filtered
 * backend's setup. The filtered backend caches its amplitudes, and an empty vector means they are
 * not computed yet. Changing the unitary, the input state or the predicate clears them, so the
 * next read recomputes.
 */
#include "backend/slos/prob_backend.hpp"

#include "runtime/memory.hpp"
#include "states/fs_array.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace Backend {

NormalizedDistribution IProbBackend::computeNormalizedDistribution() {
  const std::vector<double> probabilities = computeProbabilities();
  NormalizedDistribution result;
  result.mass = distribution_fill::kept_mass(probabilities, distribution_threshold);
  // Nothing is above the threshold, so an empty distribution is returned before the output space
  // is built.
  if (result.mass == 0) return result;
  const std::vector<FockState> states = getFockSpace();
  // There is one state per probability, so m and n come from the first state.
  if (states.size() == probabilities.size()) {
    result.distribution = threshold_distribution(probabilities, distribution_threshold, states.front().m(),
                                                 states.front().n(), distribution_fill::StateCodes{states}, result.mass);
    return result;
  }
  // An output space that does not match the probabilities one to one (no state for the vacuum's
  // amplitude): the states that have a probability, inserted in order.
  BasicStateDistribution& d = result.distribution;
  std::size_t kept = 0;
  for (const double p : probabilities) kept += p > distribution_threshold;
  d.reserve(kept);
  // Only indices that both vectors have are read; each kept probability is divided by the kept
  // mass.
  const std::size_t count = std::min(states.size(), probabilities.size());
  for (std::size_t i = 0; i < count; ++i)
    if (probabilities[i] > distribution_threshold) d.emplace(states[i], probabilities[i] / result.mass);
  return result;
}

// Defaults: no held bytes, an empty PlannedMemory per computation and no next computation, so
// computation_room gives such a backend no room.
double IProbBackend::heldBytes() const { return 0; }

std::vector<PlannedMemory> IProbBackend::planMemory(const std::vector<PlannedComputation>& run) const {
  return std::vector<PlannedMemory>(run.size());
}

std::optional<PlannedComputation> IProbBackend::nextComputation(Reading) const { return std::nullopt; }

namespace {

MemoryCount computation_room(const IProbBackend& backend, Reading reading, const CallerResults& results) {
  const std::optional<PlannedComputation> next = backend.nextComputation(reading);
  // Planning reads the layer counts: not for a computation too small to be looked at.
  if (!next || computation_bytes_bound(next->m, next->n) < memory_check_floor) return {};
  const std::vector<PlannedMemory> plan = backend.planMemory({*next});
  if (plan.empty()) return {};
  const PlannedMemory& p = plan.front();
  // The results are read, and made into the caller's, while the backend holds what it keeps.
  const MemoryCount caller = results(p, next->n);
  // Example: peak 100, held 40, caller 80 and 30 already held give max(100, 120) - 30 = 90; a
  // negative result becomes 0.
  return {std::max(0.0, std::max(p.peak, p.held + caller.bytes) - backend.heldBytes()), caller.small};
}

}  // namespace

double computation_bytes_bound(int m, int n) {
  return binomial_count(m + n, n) * (32.0 * m + 2.0 * n + 512.0) + 16.0 * std::ldexp(1.0, n);
}

MemoryCount distribution_table(const PlannedMemory& computation, int photons) {
  const double node = distribution_node_bytes(photons);
  // A table grown by insertions is priced by grown_table_bytes, otherwise by the fill's estimate;
  // the second member counts one node per output.
  const double bytes = computation.grows_table ? grown_table_bytes(computation.outputs, node)
                                               : distribution_fill::fill_bytes(computation.outputs, photons);
  return {bytes, computation.outputs * node};
}

// The next two initializers read room_, so room_ must be declared before counted_ and reserved_.
ComputationRoom::ComputationRoom(const IProbBackend& backend, Reading reading, const CallerResults& results)
    : room_(computation_room(backend, reading, results)), counted_(room_.bytes, room_.small), reserved_(room_) {}

std::optional<PlannedComputation> FilteredProbBackend::nextComputation(Reading reading) const {
  // Always uses the current input, unitary size and photon count, with no mask and sets_mask
  // false.
  return PlannedComputation{&input_state, m, input_state.n(), nullptr, false, reading};
}

std::function<bool(const FockState&)> mask_predicate(FsMask mask) {
  return [mask = std::move(mask)](const FockState& state) { return mask.match(state, true); };
}

std::vector<FockState> owned_states(const FsArray& array) {
  // The array's codes, generated for the walk, beside the list.
  check_output_states_memory(static_cast<double>(array.count()), array.m(), array.n(),
                             static_cast<double>(array.count()) * array.n());
  std::vector<FockState> states;
  states.reserve(array.count());
  for (auto it = array.begin(); it != array.end(); ++it) {
    const FockState state = *it;  // an owning copy: long codes come as views of the array's buffer
    states.push_back(state);
  }
  return states;
}

void check_probabilities_memory(double count, int m, int n, double beside) {
  // Counts 8 bytes per probability, the size of a double, plus what the caller keeps beside it.
  check_memory(8.0 * count + beside, [&] {
    return std::pair{fmt::format("the probabilities of {} modes and {} photons", m, n),
                     fmt::format("{} states", memory_count(count))};
  });
}

double owned_states_bytes(double count, int n) {
  return count * static_cast<double>(sizeof(FockState)) + owned_codes_bytes(count, n);
}

void check_output_states_memory(double count, int m, int n, double beside) {
  check_memory(owned_states_bytes(count, n) + beside, [&] {
    return std::pair{fmt::format("the output states of {} modes and {} photons", m, n),
                     fmt::format("{} states", memory_count(count))};
  });
}

double owned_codes_bytes(double count, int n) {
  // Codes within the inline capacity live inside the FockState; longer ones each take one heap
  // block.
  return n > static_cast<int>(FockState::code_buffer_t::inline_capacity) ? count * heap_block_bytes(n) : 0.0;
}

const LayerCounts& PlannedCounts::operator()(const PlannedComputation& c) {
  const auto key = std::tuple{c.m, c.n, c.mask};
  // count_layers runs once per distinct (m, n, mask); later calls with the same key reuse the
  // stored counts.
  auto it = counts_.find(key);
  if (it == counts_.end()) it = counts_.emplace(key, count_layers(c.m, c.n, c.mask)).first;
  return it->second;
}

void FilteredProbBackend::setUnitary(ComplexMatrix matrix) {
  // swap hands the old matrix to `matrix`, which frees it on return.
  unitary.swap(matrix);
  m = static_cast<int>(unitary.rows());
  setup.unitary = true;
  amplitudes.clear();
}

void FilteredProbBackend::setInputState(const FockState& state) {
  setup.input_state = true;
  // The setup flag is set even when the state is equal; an equal state keeps the cached
  // amplitudes.
  if (state == input_state) return;
  input_state = state;
  n = state.n();
  amplitudes.clear();
}

void FilteredProbBackend::setMask(std::optional<FsMask> mask) {
  set_predicate(mask ? mask_predicate(std::move(*mask)) : std::function<bool(const FockState&)>{});
}

void FilteredProbBackend::set_predicate(std::function<bool(const FockState&)> p) {
  predicate = std::move(p);
  // The output space, its scales and the amplitudes all depend on which states the predicate
  // keeps, so all three are cleared.
  drop_space();
  output_scales.clear();
  amplitudes.clear();
}

bool FilteredProbBackend::keeps_results(const PlannedComputation& c) const {
  // Cached amplitudes serve a computation only when it sets no mask and its input equals the
  // current one.
  return !c.sets_mask && c.input != nullptr && !amplitudes.empty() && *c.input == input_state;
}

PlannedMemory FilteredProbBackend::kept_results_memory() const {
  PlannedMemory p;
  // Reusing the results allocates nothing more, so peak equals what is held now.
  p.peak = p.held = heldBytes();
  p.outputs = static_cast<double>(amplitudes.size());
  return p;
}

const std::vector<std::complex<double>>& FilteredProbBackend::getAmplitudes() {
  // If compute() leaves the vector empty, the next call computes again.
  if (amplitudes.empty()) compute();
  return amplitudes;
}

std::vector<double> FilteredProbBackend::computeProbabilities() {
  if (amplitudes.empty()) compute();
  // The check runs before one double is allocated per amplitude; each probability is |a|^2.
  check_probabilities_memory(static_cast<double>(amplitudes.size()), m, n);
  std::vector<double> probabilities(amplitudes.size());
  for (std::size_t k = 0; k < amplitudes.size(); ++k) probabilities[k] = std::norm(amplitudes[k]);
  return probabilities;
}

}  // namespace Backend
