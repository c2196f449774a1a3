// The permanent functions: views onto the caller's arrays, the interpreter
// lock released around every engine call. Only the sub-permanents poll Ctrl-C.

#include <complex>
#include <string>

#include "backend/clifford/permanent/estimate.hpp"
#include "backend/clifford/permanent/permanent.hpp"
#include "backend/clifford/permanent/sub_permanents.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "interruptible.hpp"

namespace {

using convert::MatrixView;
using convert::WriteableMatrixView;
using Release = py::call_guard<py::gil_scoped_release>;

constexpr const char* kPermanentFlDoc =
    "Computes the permanent of a square floating-point matrix.\n"
    "\n"
    ":param M: A square matrix of reals\n"
    ":param ptype: The permanent algorithm, \"glynn\" or \"ryser\". By default Glynn is used only when 1 or 2\n"
    "    threads are used, Ryser otherwise\n"
    ":return: The permanent value\n"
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
    "See lucerna.Config to set the number of CPU threads the program may use.\n";

constexpr const char* kEstimateFlDoc =
    "Estimates the permanent of a square floating-point matrix, with a 99% confidence interval.\n"
    "\n"
    ":param M: A square matrix of reals\n"
    ":param n_iter: The number of iterations; more iterations give a more accurate result\n"
    ":param ptype: The estimation algorithm; currently only \"gurvits\" is accepted\n"
    ":return: A tuple of the permanent value and the size of its 99% confidence interval\n"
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
    "See lucerna.Config to set the number of CPU threads the program may use.\n";

}  // namespace

void register_permanents(py::module_& m) {
  m.def(
      "permanent_in",
      [](WriteableMatrixView<long long> M, const std::string& ptype) { return permanent_in(M, ptype); },
      py::arg("M").noconvert(), py::arg("ptype") = "", "Permanent of a square integer matrix", Release());
  m.def(
      "permanent_fl", [](MatrixView<double> M, const std::string& ptype) { return permanent_fl(M, ptype); },
      py::arg("M").noconvert(), py::arg("ptype") = "", kPermanentFlDoc, Release());
  m.def(
      "permanent_cx",
      [](MatrixView<std::complex<double>> M, const std::string& ptype) { return permanent_cx(M, ptype); },
      py::arg("M").noconvert(), py::arg("ptype") = "", kPermanentCxDoc, Release());
  m.def(
      "estimate_permanent_fl",
      [](MatrixView<double> M, unsigned int n_iter, const std::string& ptype) {
        return estimate_permanent_fl(M, n_iter, ptype);
      },
      py::arg("M").noconvert(), py::arg("n_iter") = 1, py::arg("ptype") = "", kEstimateFlDoc, Release());
  m.def(
      "estimate_permanent_cx",
      [](MatrixView<std::complex<double>> M, unsigned int n_iter, const std::string& ptype) {
        return estimate_permanent_cx(M, n_iter, ptype);
      },
      py::arg("M").noconvert(), py::arg("n_iter") = 1, py::arg("ptype") = "", kEstimateCxDoc, Release());
  m.def(
      "sub_permanents_fl",
      [](MatrixView<double> M) { return interruptible_call([&] { return sub_permanents_fl(M); }); },
      py::arg("M").noconvert(),
      "Permanent of n+1 (n,n) float number sub-array", Release());
  m.def(
      "sub_permanents_cx",
      [](MatrixView<std::complex<double>> M) { return interruptible_call([&] { return sub_permanents_cx(M); }); },
      py::arg("M"),
      "Permanent of n+1 (n,n) complex number sub-array", Release());
}
