/*
 * Builds and runs a chain of SLOSPathComputer nodes, one per photon layer, for one input state.
 * While any photon count is nonzero, the constructor keeps the counts and calls decompose, which
 * takes one photon from the fullest mode and constructs the next node from the reduced counts,
 * keyed by that mode. compute then runs down the chain: each node fills its layer from its
 * parent's amplitudes, passes the layer on to its child, and the node with no photons left stores
 * its amplitudes in the shared cache.
 */
#include "backend/slos/slos_path_computer.hpp"

#include <algorithm>
#include <utility>

namespace Backend {

SLOSPathComputer::SLOSPathComputer(int layer, const std::optional<FockState>& input,
                                   const std::vector<unsigned long>& layerSizes, unsigned int m,
                                   const std::optional<std::vector<int>>& remaining, AmplitudeCache& cache)
    : _layer(layer),
      _amplitudes(layerSizes.at(static_cast<std::size_t>(layer)),
                  layer == 0 ? std::complex<double>(1.0, 0.0) : std::complex<double>()),
      _layerSizes(layerSizes),
      _m(m),
      _inputState(input),
      _cache(cache) {
  std::vector<int> counts;
  if (remaining)
    counts = *remaining;
  else if (input)
    counts = input->to_vect();
  // With neither counts nor an input, counts is empty and all_of is true, so the node is complete
  // and gets no child.
  if (std::all_of(counts.begin(), counts.end(), [](int c) { return c == 0; })) {
    _complete = true;
  } else {
    _remaining = std::move(counts);
    _childInput = input;
  }
  decompose();
}

SLOSPathComputer::~SLOSPathComputer() = default;

void SLOSPathComputer::decompose() {
  if (!_remaining) return;
  std::vector<int>& counts = *_remaining;
  // max_element keeps the first of equal maxima: the lowest mode wins a tie.
  const auto i = static_cast<unsigned int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
  // The child starts from the counts after this decrement. For input counts (2, 1), the root takes
  // mode 0 and leaves (1, 1), its child takes mode 0 and leaves (0, 1), and the next takes mode 1
  // and leaves (0, 0), which is complete.
  --counts[i];
  auto child = std::make_unique<SLOSPathComputer>(_layer + 1, _childInput, _layerSizes, _m, counts, _cache);
  _children.try_emplace(i, std::move(child));
}

void SLOSPathComputer::compute(const std::vector<std::complex<double>>& unitary, const std::vector<FsMap>& links,
                               const std::optional<std::vector<std::complex<double>>>& parentAmplitudes,
                               std::optional<unsigned int> mode) {
  if (parentAmplitudes) {
    // The root is called without parent amplitudes and keeps its initial amplitude. A node called
    // with amplitudes but no mode throws bad_optional_access from value().
    const FsMap& map = links.at(static_cast<std::size_t>(_layer) - 1);
    map.compute_slos_layer(unitary.data(), static_cast<int>(_m), mode.value(), _amplitudes.data(), _amplitudes.size(),
                           parentAmplitudes->data(), parentAmplitudes->size());
  }
  // try_emplace leaves any amplitudes already cached for the same input untouched.
  if (_complete && _inputState) _cache.try_emplace(*_inputState, _amplitudes);
  std::size_t left = _children.size();
  for (auto& [key, child] : _children) {
    // The last child takes this layer over: nothing reads it afterwards, so no copy is needed.
    std::optional<std::vector<std::complex<double>>> layer =
        --left == 0 ? std::optional(std::move(_amplitudes)) : std::optional(_amplitudes);
    child->compute(unitary, links, layer, key);
  }
}

}  // namespace Backend
