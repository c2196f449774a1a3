#pragma once

#include "states/fock_state.hpp"
#include "states/fs_map.hpp"

#include <complex>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace Backend {

/// Raw amplitudes of each computed input state, index-aligned with the output array of its photon count.
using AmplitudeCache = std::unordered_map<FockState, std::vector<std::complex<double>>>;

/// One photon layer of the SLOS recursion. The root (layer 0, the vacuum, amplitude 1) builds a
/// chain of one node per input photon; computing it fills layer k + 1 from layer k,
///   A_{k+1}[s + 1_j] += A_k[s] * U(j, i),  i the input mode of photon k + 1,
/// and the last node stores the raw amplitudes sum_paths prod U(j, i) = perm(U[t,s]) / prod t_j!.
class SLOSPathComputer {
 public:
  /// Builds the node of `layer` and, below it, the chain placing the `remaining` photons
  /// (the input's photons when `remaining` is absent).
  SLOSPathComputer(int layer, const std::optional<FockState>& input, const std::vector<unsigned long>& layerSizes,
                   unsigned int m, const std::optional<std::vector<int>>& remaining, AmplitudeCache& cache);
  SLOSPathComputer(const SLOSPathComputer&) = delete;
  SLOSPathComputer& operator=(const SLOSPathComputer&) = delete;
  ~SLOSPathComputer();

  /// Creates the child placing the next photon: from the mode with the most photons left, lowest on a tie.
  void decompose();
  /// Fills this layer from the parent's through link map `_layer - 1`, stores complete
  /// results in the cache, then computes the children.
  void compute(const std::vector<std::complex<double>>& unitary, const std::vector<FsMap>& links,
               const std::optional<std::vector<std::complex<double>>>& parentAmplitudes,
               std::optional<unsigned int> mode);

 private:
  int _layer;
  std::vector<std::complex<double>> _amplitudes;
  std::optional<std::vector<int>> _remaining;
  std::optional<FockState> _childInput;
  std::unordered_map<unsigned int, std::unique_ptr<SLOSPathComputer>> _children;
  const std::vector<unsigned long>& _layerSizes;
  unsigned int _m;
  bool _complete = false;
  std::optional<FockState> _inputState;
  AmplitudeCache& _cache;
};

}  // namespace Backend
