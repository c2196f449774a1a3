#include "backend/clifford/clifford2017_cpu.hpp"

#include "backend/clifford/permanent/sub_permanents.hpp"
#include "runtime/rng.hpp"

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
  rowOrder.resize(static_cast<std::size_t>(n));
  std::iota(rowOrder.begin(), rowOrder.end(), 0);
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
  preparedMatrix = us.template cast<Scalar>();
}

template <class P>
void Clifford2017CPU<P>::setUnitaryMatrix(const ComplexMatrix& u, const FockState& input) {
  // Every row of U_S is a whole column of u, read at the input's modes.
  if (u.rows() != input.m() || u.cols() != input.m()) throw_clifford_size_mismatch();
  set_m(input.m());
  set_n(input.n());
  preparedMatrix.resize(n, m);
  const auto& code = input.code();
  for (int j = 0; j < n; ++j) preparedMatrix.row(j) = u.col(code.data()[j]).transpose().template cast<Scalar>();
}

template <class P>
void Clifford2017CPU<P>::_shuffleRows() {
  auto& indices = resources.rowPermutation.indices();
  std::iota(indices.data(), indices.data() + n, 0);
  std::shuffle(indices.data(), indices.data() + n, RNG::rng);
  // The permutation moves row i to place indices[i]: place j reads the row i that lands there.
  for (int i = 0; i < n; ++i) resources.rowOrder[static_cast<std::size_t>(indices[i])] = i;
}

template <class P>
void Clifford2017CPU<P>::computeWeights(const Scalar* a) {
  auto& w = resources.weights;
  double total = 0;
  for (int x = 0; x < m; ++x) {
    const auto re = a[x].real();
    const auto im = a[x].imag();
    w[static_cast<std::size_t>(x)] = static_cast<double>(re * re + im * im);
    total += w[static_cast<std::size_t>(x)];
  }
  if constexpr (std::is_same_v<P, SinglePrecision>) {
    if (total == 0) {
      // Squares below float's range: double holds the square of every float.
      for (int x = 0; x < m; ++x) {
        const double re = a[x].real();
        const double im = a[x].imag();
        w[static_cast<std::size_t>(x)] = re * re + im * im;
        total += w[static_cast<std::size_t>(x)];
      }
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
  const int* order = r.rowOrder.data();
  int* drawn = r.drawnModes.data();

  computeWeights(preparedMatrix.row(order[0]).data());
  drawn[0] = drawMode();

  for (int k = 2; k <= n; ++k) {
    Matrix& a = r.get_slice(k);
    for (int j = 0; j < k; ++j) {
      const Scalar* row = preparedMatrix.row(order[j]).data();
      Scalar* out = a.row(j).data();
      for (int c = 0; c < k - 1; ++c) out[c] = row[drawn[c]];
    }
    Scalar* sub = r.subPermanents.data();
    sub_permanents<Scalar>(a.data(), k - 1, sub);
    // Laplace expansion along the candidate column: amplitude x = Σ_r U_S(r, x) · Per(A without row r).
    r.modeAmplitudes.noalias() = sub[0] * preparedMatrix.row(order[0]).transpose();
    for (int j = 1; j < k; ++j) r.modeAmplitudes.noalias() += sub[j] * preparedMatrix.row(order[j]).transpose();
    computeWeights(r.modeAmplitudes.data());
    drawn[k - 1] = drawMode();
  }
  return reconstructState(r.drawnModes.begin(), r.drawnModes.end(), m);
}

template class Clifford2017CPU<SinglePrecision>;
template class Clifford2017CPU<DoublePrecision>;

}  // namespace Backend
