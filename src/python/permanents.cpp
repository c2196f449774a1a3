// The permanent functions: the interpreter lock released around every engine call. Only the
// sub-permanents poll Ctrl-C. M is taken as set_unitary takes a matrix, but without loss: an
// array of the right dtype in C order is read in place, anything NumPy casts safely is copied,
// and the rest is refused with a TypeError that says what M must be.
//
// While the lock is released another Python thread may resize or unpickle into the caller's
// array, which frees its buffer; NumPy refuses neither while a view or a buffer export is held.
// So the engine reads a copy taken under the lock (n^2 elements, nothing next to the 2^n or
// n_iter * n^2 steps that follow), and the configuration the call needs is copied there too,
// since Config's setters write it under the lock only. A matrix that the engine refuses by its
// shape alone is handed over as a view: it is refused before any element is read.

#include <complex>
#include <string>

#include "backend/clifford/permanent/estimate.hpp"
#include "backend/clifford/permanent/permanent.hpp"
#include "backend/clifford/permanent/sub_permanents.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "exit_guard.hpp"
#include "interruptible.hpp"

namespace {

using convert::LosslessMatrix;
using convert::MatrixShape;
using convert::MatrixView;
using convert::RowMatrix;

template <class T>
using SquareArg = LosslessMatrix<T, MatrixShape::square>;
template <class T>
using SubArg = LosslessMatrix<T, MatrixShape::one_more_row>;

/// Runs `compute` without the interpreter lock, unless the program is ending on another thread.
template <class F>
auto released(F&& compute) {
  const exit_guard::Released release;
  return compute();
}

/// The exact permanents read a square matrix of order at most kMaxExactPermanentSize.
template <class T>
bool exact_reads(const MatrixView<T>& m) {
  return m.rows() == m.cols() && m.rows() <= kMaxExactPermanentSize;
}

/// An exact permanent of `M` (by `compute(view, cfg)`) on a private copy when the engine reads it.
template <class T, class F>
auto exact(const MatrixView<T>& M, F&& compute) {
  const Config cfg = config;
  if (!exact_reads(M)) return released([&] { return compute(M, cfg); });
  const RowMatrix<T> copy = M;
  return released([&] { return compute(copy, cfg); });
}

/// An estimate of `M` (by `compute(view, cfg)`) on a private copy; a matrix that is not square is
/// refused before it is read, so it is not copied.
template <class T, class F>
auto estimate(const MatrixView<T>& M, F&& compute) {
  const Config cfg = config;
  if (M.rows() != M.cols()) return released([&] { return compute(M, cfg); });
  const RowMatrix<T> copy = M;
  return released([&] { return compute(copy, cfg); });
}

/// The sub-permanents read an (n+1) x n matrix of at most kMaxSubPermanentColumns columns; they
/// are the permanents that Ctrl-C stops.
template <class T, class F>
auto sub(const MatrixView<T>& M, F&& compute) {
  if (M.rows() != M.cols() + 1 || M.cols() > kMaxSubPermanentColumns)
    return released([&] { return interruptible_call([&] { return compute(M); }); });
  const RowMatrix<T> copy = M;
  return released([&] { return interruptible_call([&] { return compute(copy); }); });
}

constexpr const char* kPermanentInDoc =
    "Permanent of a square integer matrix\n"
    "\n"
    "The result is exact modulo 2^64: the sums and products wrap around as 64-bit integers do, and the\n"
    "value is returned as a signed 64-bit integer.\n";

constexpr const char* kPermanentFlDoc =
    "Computes the permanent of a square floating-point matrix.\n"
    "\n"
    ":param M: A square matrix of reals\n"
    ":param ptype: The permanent algorithm, \"glynn\" or \"ryser\". By default Glynn is used only when 1 or 2\n"
    "    threads are used, Ryser otherwise\n"
    ":return: The permanent value\n"
    "\n"
    "With the default ptype (the empty string), Glynn's formula runs on the calling thread when\n"
    "lucerna.Config.compute_max_thread_count is 1 or 2, and Ryser's otherwise: its terms cut into one chunk\n"
    "per thread (0, the default, counts every hardware thread), which run on worker threads where the sum is\n"
    "large enough to pay for starting them, else on the calling thread, with the same result either way.\n"
    "Ryser's terms alternate in sign and, on a matrix whose entries share a sign, grow far beyond the\n"
    "permanent, so it loses digits there: on the all-ones matrices of order 20, 24 and 26 its relative error\n"
    "is about 2e-7, 1e-6 and 1e-3. \"glynn\" keeps them (below 1e-11 on the same matrices), on one thread.\n"
    "Neither keeps them on a matrix whose columns differ in scale: with one column 1e6 times the others, the\n"
    "relative error at order n is about 1e-16 times 1e6^(n-1), not one digit left from order 4 on, with either\n"
    "formula. The permanent is linear in each column: scale the columns to a common size first.\n"
    "\n"
    "See lucerna.Config to set the number of CPU threads the program may use.\n";

constexpr const char* kPermanentCxDoc =
    "Computes the permanent of a square complex matrix.\n"
    "\n"
    ":param M: A square matrix of complex numbers\n"
    ":param ptype: The permanent algorithm, \"glynn\" or \"ryser\". By default Glynn is used only when 1 or 2\n"
    "    threads are used, Ryser otherwise\n"
    ":return: The permanent value\n"
    "\n"
    "With the default ptype (the empty string), Glynn's formula runs on the calling thread when\n"
    "lucerna.Config.compute_max_thread_count is 1 or 2, and Ryser's otherwise: its terms cut into one chunk\n"
    "per thread (0, the default, counts every hardware thread), which run on worker threads where the sum is\n"
    "large enough to pay for starting them, else on the calling thread, with the same result either way.\n"
    "Ryser's terms alternate in sign and, on a matrix whose entries share a sign (real parts of one sign,\n"
    "imaginary parts of one sign), grow far beyond the permanent, so it loses digits there: on the all-ones\n"
    "matrices of order 20, 24 and 26 its relative error is about 2e-7, 1e-6 and 1e-3. \"glynn\" keeps them\n"
    "(below 1e-11 on the same matrices), on one thread.\n"
    "Neither keeps them on a matrix whose columns differ in scale: with one column 1e6 times the others, the\n"
    "relative error at order n is about 1e-16 times 1e6^(n-1), not one digit left from order 4 on, with either\n"
    "formula. The permanent is linear in each column: scale the columns to a common size first.\n"
    "\n"
    "See lucerna.Config to set the number of CPU threads the program may use.\n";

constexpr const char* kEstimateFlDoc =
    "Estimates the permanent of a square floating-point matrix, with a 99% confidence interval.\n"
    "\n"
    ":param M: A square matrix of reals\n"
    ":param n_iter: The number of iterations; more iterations give a more accurate result\n"
    ":param ptype: The estimation algorithm; currently only \"gurvits\" is accepted\n"
    ":return: A tuple of the permanent value and the size of its 99% confidence interval\n"
    "\n"
    "The size is the half-width of a normal approximation, 2.58 standard errors of the mean over the iterations: it\n"
    "holds for many iterations only. For an n x n matrix of positive entries that takes about 20 x 2^n of them\n"
    "(with a tenth as many, about 6% of the intervals miss the exact value); for blocks of unitary matrices, 500\n"
    "were enough.\n"
    "\n"
    "See lucerna.Config to set the number of CPU threads the program may use.\n";

constexpr const char* kEstimateCxDoc =
    "Estimates the permanent of a square complex matrix, with a 99% confidence interval.\n"
    "The estimate on complex values is accurate for the norm, but not for the angle.\n"
    "\n"
    ":param M: A square matrix of complex numbers\n"
    ":param n_iter: The number of iterations; more iterations give a more accurate result\n"
    ":param ptype: The estimation algorithm; currently only \"gurvits\" is accepted\n"
    ":return: A tuple of the permanent value and the size of its 99% confidence interval\n"
    "\n"
    "The size is the half-width of a normal approximation, 2.58 standard errors of the mean over the iterations: it\n"
    "holds for many iterations only. For an n x n matrix of positive entries that takes about 20 x 2^n of them\n"
    "(with a tenth as many, about 6% of the intervals miss the exact value); for blocks of unitary matrices, 500\n"
    "were enough.\n"
    "\n"
    "See lucerna.Config to set the number of CPU threads the program may use.\n";

constexpr const char* kSubPermanentsFlDoc =
    "Permanent of n+1 (n,n) float number sub-array\n"
    "\n"
    ":param M: A matrix of reals of shape [n+1, n]: one row more than it has columns\n"
    ":return: A 1-D array of n+1 entries; entry i is the permanent of the (n,n) matrix left when row i of M is\n"
    "    removed\n";

constexpr const char* kSubPermanentsCxDoc =
    "Permanent of n+1 (n,n) complex number sub-array\n"
    "\n"
    ":param M: A matrix of complex numbers of shape [n+1, n]: one row more than it has columns\n"
    ":return: A 1-D array of n+1 entries; entry i is the permanent of the (n,n) matrix left when row i of M is\n"
    "    removed\n";

}  // namespace

void register_permanents(py::module_& m) {
  m.def(
      "permanent_in",
      [](const SquareArg<long long>& M, const std::string& ptype) {
        return exact<long long>(M.view(), [&](const PermanentView<long long>& a, const Config& cfg) {
          return permanent_in(a, ptype, cfg);
        });
      },
      py::arg("M"), py::arg("ptype") = "", kPermanentInDoc);
  m.def(
      "permanent_fl",
      [](const SquareArg<double>& M, const std::string& ptype) {
        return exact<double>(M.view(), [&](const PermanentView<double>& a, const Config& cfg) {
          return permanent_fl(a, ptype, cfg);
        });
      },
      py::arg("M"), py::arg("ptype") = "", kPermanentFlDoc);
  m.def(
      "permanent_cx",
      [](const SquareArg<std::complex<double>>& M, const std::string& ptype) {
        return exact<std::complex<double>>(M.view(), [&](const PermanentView<std::complex<double>>& a, const Config& cfg) {
          return permanent_cx(a, ptype, cfg);
        });
      },
      py::arg("M"), py::arg("ptype") = "", kPermanentCxDoc);
  m.def(
      "estimate_permanent_fl",
      [](const SquareArg<double>& M, unsigned int n_iter, const std::string& ptype) {
        return estimate<double>(M.view(), [&](const PermanentView<double>& a, const Config& cfg) {
          return estimate_permanent_fl(a, n_iter, ptype, cfg);
        });
      },
      py::arg("M"), py::arg("n_iter") = 1, py::arg("ptype") = "", kEstimateFlDoc);
  m.def(
      "estimate_permanent_cx",
      [](const SquareArg<std::complex<double>>& M, unsigned int n_iter, const std::string& ptype) {
        return estimate<std::complex<double>>(M.view(), [&](const PermanentView<std::complex<double>>& a, const Config& cfg) {
          return estimate_permanent_cx(a, n_iter, ptype, cfg);
        });
      },
      py::arg("M"), py::arg("n_iter") = 1, py::arg("ptype") = "", kEstimateCxDoc);
  m.def(
      "sub_permanents_fl",
      [](const SubArg<double>& M) {
        return sub<double>(M.view(), [](const PermanentView<double>& a) { return sub_permanents_fl(a); });
      },
      py::arg("M"), kSubPermanentsFlDoc);
  m.def(
      "sub_permanents_cx",
      [](const SubArg<std::complex<double>>& M) {
        return sub<std::complex<double>>(
            M.view(), [](const PermanentView<std::complex<double>>& a) { return sub_permanents_cx(a); });
      },
      py::arg("M"), kSubPermanentsCxDoc);
}
