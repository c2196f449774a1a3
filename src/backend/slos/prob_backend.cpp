#include "backend/slos/prob_backend.hpp"

#include "states/fs_array.hpp"

#include <stdexcept>
#include <utility>

namespace Backend {

void throw_size_mismatch() { throw std::runtime_error("Matrix/input state sizes mismatch"); }

std::function<bool(const FockState&)> mask_predicate(FsMask mask) {
  return [mask = std::move(mask)](const FockState& state) { return mask.match(state, true); };
}

std::vector<FockState> owned_states(const FsArray& array) {
  std::vector<FockState> states;
  states.reserve(array.count());
  for (auto it = array.begin(); it != array.end(); ++it) {
    const FockState state = *it;  // an owning copy: long codes come as views of the array's buffer
    states.push_back(state);
  }
  return states;
}

void FilteredProbBackend::setUnitary(ComplexMatrix matrix) {
  unitary.swap(matrix);
  m = static_cast<int>(unitary.rows());
  amplitudes.clear();
}

void FilteredProbBackend::setInputState(const FockState& state) {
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
  drop_space();
  output_scales.clear();
  amplitudes.clear();
}

const std::vector<std::complex<double>>& FilteredProbBackend::getAmplitudes() {
  if (amplitudes.empty()) compute();
  return amplitudes;
}

std::vector<double> FilteredProbBackend::computeProbabilities() {
  if (amplitudes.empty()) compute();
  std::vector<double> probabilities(amplitudes.size());
  for (std::size_t k = 0; k < amplitudes.size(); ++k) probabilities[k] = std::norm(amplitudes[k]);
  return probabilities;
}

}  // namespace Backend
