#include "backend/clifford/clifford2017_cpu.hpp"

#include "backend/clifford/permanent/sub_permanents.hpp"
#include "runtime/rng.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

namespace Backend {

namespace {

[[noreturn]] void throw_unusable_weights() {
  throw std::runtime_error(
      "Clifford2017: no output mode has a usable weight (the amplitudes underflow or are not finite)");
}

}  // namespace

template <class P>
void Clifford2017CPU<P>::AllocatedResources::set_m(int m) {
  modeAmplitudes.resize(m);  // Eigen reallocates only when the size changes
  weights.resize(static_cast<std::size_t>(m));
}

template <class P>
void Clifford2017CPU<P>::AllocatedResources::set_n(int n) {
  drawnModes.resize(static_cast<std::size_t>(n));
  for (int k = static_cast<int>(subMatrices.size()) + 2; k <= n; ++k) subMatrices.emplace_back(k, k - 1);
  subPermanents.resize(n);
  rowPermutation.resize(n);
  rowPermutation.setIdentity();
}

template <class P>
void Clifford2017CPU<P>::set_m(int m_) {
  m = m_;
  resources.set_m(m_);
}

template <class P>
void Clifford2017CPU<P>::set_n(int n_) {
  n = n_;
  resources.set_n(n_);
}

template <class P>
void Clifford2017CPU<P>::setPreparedMatrix(const ComplexMatrix& us) {
  set_m(static_cast<int>(us.cols()));
  set_n(static_cast<int>(us.rows()));
  loadedMatrix = us.template cast<Scalar>();
  preparedMatrix.resize(n, m);  // filled by every draw
}

template <class P>
void Clifford2017CPU<P>::setUnitaryMatrix(const ComplexMatrix& u, const FockState& input) {
  // Every row of U_S is a whole column of u, read at the input's modes.
  if (u.rows() != input.m() || u.cols() != input.m()) throw_size_mismatch();
  set_m(input.m());
  set_n(input.n());
  loadedMatrix.resize(n, m);
  const auto& code = input.code();
  for (int j = 0; j < n; ++j) loadedMatrix.row(j) = u.col(code.data()[j]).transpose().template cast<Scalar>();
  preparedMatrix.resize(n, m);  // filled by every draw
}

template <class P>
void Clifford2017CPU<P>::_shuffleRows() {
  auto& indices = resources.rowPermutation.indices();
  std::iota(indices.data(), indices.data() + n, 0);
  std::shuffle(indices.data(), indices.data() + n, RNG::rng);
  // Row indices[i] takes what row i held, as the product of the permutation matrix with U_S.
  for (int i = 0; i < n; ++i) preparedMatrix.row(indices[i]) = loadedMatrix.row(i);
}

template <class P>
void Clifford2017CPU<P>::computeWeights(const Scalar* a) {
  const Eigen::Map<const Vector> amplitudes(a, m);
  Eigen::Map<Eigen::VectorXd> w(resources.weights.data(), m);
  // |a|² in the runner's precision, then widened for the distribution.
  w = amplitudes.cwiseAbs2().template cast<double>();
  double total = w.sum();
  if constexpr (std::is_same_v<P, SinglePrecision>) {
    if (total == 0) {
      // Squares below float's range: double holds the square of every float.
      w = amplitudes.template cast<std::complex<double>>().cwiseAbs2();
      total = w.sum();
    }
  }
  // A distribution over weights that are all 0, or not finite, would draw a meaningless mode.
  if (!(total > 0) || !std::isfinite(total)) throw_unusable_weights();
}

template <class P>
int Clifford2017CPU<P>::drawMode() {
  std::discrete_distribution<int> distribution(resources.weights.begin(), resources.weights.end());
  return distribution(RNG::rng);
}

template <class P>
FockState Clifford2017CPU<P>::sample() {
  if (n == 0) return FockState(m);
  _shuffleRows();
  auto& r = resources;
  int* drawn = r.drawnModes.data();

  computeWeights(preparedMatrix.row(0).data());
  drawn[0] = drawMode();

  for (int k = 2; k <= n; ++k) {
    Matrix& a = r.get_slice(k);
    for (int j = 0; j < k; ++j) {
      const Scalar* row = preparedMatrix.row(j).data();
      Scalar* out = a.row(j).data();
      for (int c = 0; c < k - 1; ++c) out[c] = row[drawn[c]];
    }
    Scalar* sub = r.subPermanents.data();
    sub_permanents<Scalar>(a.data(), k - 1, sub);
    // Laplace expansion along the candidate column: amplitude x = Σ_r P(r, x) · Per(A without row r).
    r.modeAmplitudes.noalias() = preparedMatrix.topRows(k).transpose() * r.subPermanents.head(k);
    computeWeights(r.modeAmplitudes.data());
    drawn[k - 1] = drawMode();
  }
  return reconstructState(r.drawnModes.begin(), r.drawnModes.end(), m);
}

template class Clifford2017CPU<SinglePrecision>;
template class Clifford2017CPU<DoublePrecision>;

}  // namespace Backend
