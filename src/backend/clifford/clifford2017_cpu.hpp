#pragma once

#include "backend/clifford/clifford_runner.hpp"

#include <Eigen/Core>

#include <complex>
#include <type_traits>
#include <vector>

namespace Backend {

/// Tag of the runners that compute in std::complex<float>.
struct SinglePrecision {};
/// Tag of the runners that compute in std::complex<double>.
struct DoublePrecision {};

/// Clifford and Clifford (2017), algorithm A, in the precision of the tag. With the photons'
/// rows of U_S in a uniformly random order, step k draws output mode x with weight
///   w_x = |Σ_{r<k} U_S(r, x) · Per(A_k without row r)|²,
/// A_k (k × (k−1)) holding the first k rows in the columns of the modes already drawn;
/// the states come out distributed as |Per(U_{S,T})|² / (Π s_i! Π t_j!).
template <class Precision = DoublePrecision>
class Clifford2017CPU : public ICliffordRunner {
 public:
  /// std::complex<float> for SinglePrecision, std::complex<double> for DoublePrecision.
  using Scalar = std::conditional_t<std::is_same_v<Precision, SinglePrecision>, std::complex<float>,
                                    std::complex<double>>;
  /// Row-major matrix of Scalar.
  using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  /// Column vector of Scalar.
  using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;

  /// The work buffers of a draw, sized once per (n, m) and reused.
  struct AllocatedResources {
    std::vector<int> drawnModes;        ///< mode drawn for each photon, in drawing order
    std::vector<Matrix> subMatrices;    ///< entry k−2: the k × (k−1) work matrix of step k; only grows
    Vector subPermanents;               ///< the k sub-permanents of step k
    Vector modeAmplitudes;              ///< amplitude of every candidate mode at the current step
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> rowPermutation;  ///< this draw's photon order
    std::vector<double> weights;        ///< the weights of one step's draw

    /// Sizes the per-mode buffers for `m` modes.
    void set_m(int m);
    /// Sizes the per-photon buffers for `n` photons; the permutation becomes the identity.
    void set_n(int n);
    /// The work matrix of step k.
    Matrix& get_slice(int k) { return subMatrices[static_cast<std::size_t>(k - 2)]; }
  };

  /// Stores m and sizes the per-mode buffers.
  void set_m(int m);
  /// Stores n and sizes the per-photon buffers.
  void set_n(int n);

  FockState sample() override;
  void setUnitaryMatrix(const ComplexMatrix& u, const FockState& input) override;
  void setPreparedMatrix(const ComplexMatrix& us) override;

  /// Puts the photons' rows of preparedMatrix in a new uniformly random order, taken from the
  /// identity and the loaded U_S, so a draw depends on the generator alone, not on earlier draws.
  void _shuffleRows();

 protected:
  /// Weights |a_x|² of the m amplitudes at `a` into resources.weights. Single-precision weights
  /// that all underflow are recomputed in double from the same amplitudes; weights that still
  /// vanish, or are not finite, are refused rather than drawn from.
  void computeWeights(const Scalar* a);
  /// One mode drawn with the current weights on the calling thread's generator.
  int drawMode();

  AllocatedResources resources;
  Matrix loadedMatrix;    ///< U_S as loaded, never changed by a draw
  Matrix preparedMatrix;  ///< U_S with its rows in this draw's order
  int m = 0;
  int n = 0;
};

extern template class Clifford2017CPU<SinglePrecision>;
extern template class Clifford2017CPU<DoublePrecision>;

}  // namespace Backend
