#pragma once

#include "backend/setup_errors.hpp"
#include "circuit/matrix.hpp"
#include "states/fock_state.hpp"

#include <complex>
#include <vector>

namespace Backend {

/// Draws output samples of a unitary on a Fock input, all samples travelling down one tree together. A sample
/// emits the input photons in a uniformly random order; with output modes r_1 .. r_d drawn for the emitted
/// photons s_1 .. s_d, the next photon s_{d+1} leaves in mode i with probability proportional to
/// |Per(U[r_1 .. r_d, i; s_1 .. s_{d+1}])|^2, so the multisets of output modes follow the exact distribution.
/// At every node the samples present are split between the children by binomial and categorical draws on the
/// calling thread's RNG::rng; nodes without samples cost nothing.
class SLAPSampler {
 public:
  /// No unitary (0 modes), the empty input state.
  SLAPSampler() = default;

  /// Keeps the matrix if its columns are orthonormal within config.unitary_check_precision, else
  /// std::runtime_error "Matrix is not unitary".
  void setUnitary(ComplexMatrix unitary);
  /// The input of the next walk; nothing is checked.
  void setInputState(FockState state);
  /// Draws `n_samples` outputs of `input_state`: one count per output state in natural order, C(m + n - 1, n)
  /// entries summing to `n_samples`, valid until the next call. "Matrix/input state sizes mismatch" when the
  /// input's modes are not the unitary's, std::invalid_argument for a negative count, std::length_error when
  /// the m 2^n dispatch table does not fit in 32-bit indices.
  const std::vector<int>& generateSamples(const FockState& input_state, int n_samples);

 private:
  /// Splits `v` samples over the output modes by `mode_weights_` and adds them at the child nodes of the
  /// subset `rest`, recording them in row `depth` of branch_counts_.
  void splitOverModes(int v, std::size_t rest, int depth);
  /// Splits the samples waiting at the current node (last photon in `mode`, k photons still to emit) between
  /// its children.
  void dispatchSamples(int k, int mode, const std::vector<std::complex<double>>& coefficients,
                       const ComplexMatrix& columns);
  /// The walk, with the computer C for the coefficient updates.
  template <typename C>
  void walkTree();

  int m_ = 0;
  int n_ = 0;
  ComplexMatrix unitary_;
  bool unitary_set_ = false;  // named by the size error until set_unitary is called
  FockState input_state_;
  int n_samples_ = 0;
  std::vector<int> output_counts_;
  std::vector<int> pending_;        // (mode << n) + subset: samples waiting at a node
  std::vector<int> branch_counts_;  // depth * m + mode: samples sent to the child of the open node at that depth
  std::vector<double> mode_weights_;
};

/// The sampler's tree: ordered sequences of output modes down to depth n - 1, children in increasing mode
/// order; a node its parent sent no sample to is entered and left at once.
class WalkerSampler {
 public:
  /// On the child of the root in mode 0. Needs n >= 2.
  WalkerSampler(int m, int n, const std::vector<int>& branch_counts);

  /// True once back at the root.
  bool complete() const noexcept { return degree_ == 0; }
  /// Mode of the photon just placed.
  int getMode() const noexcept { return path_[static_cast<std::size_t>(degree_ - 1)]; }
  /// Photons placed.
  int getDegree() const noexcept { return degree_; }
  /// Per-mode photon counts of the current node.
  const std::vector<int>& getState() const noexcept { return counts_; }
  /// Always 0: the sampler indexes its leaves itself.
  int getResultIndex() const noexcept { return 0; }
  /// True when the parent sent this node no sample.
  bool flag() const noexcept;
  /// True on a node of n - 1 photons holding samples.
  bool isOnLeaf() const noexcept { return degree_ == n_ - 1 && !flag(); }
  /// Next node, depth first.
  void computeNextNode();

 private:
  int m_;
  int n_;
  std::vector<int> path_;
  int next_mode_ = 0;
  int degree_ = 1;
  std::vector<int> counts_;
  const std::vector<int>& branch_counts_;
};

}  // namespace Backend
