// Python classes CircuitOptimizer and RectangularDecomposer: circuits cross the
// wall as serial-format bytes, unitaries as complex arrays.
#include <climits>
#include <complex>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.hpp"
#include "convert.hpp"
#include "optimizer/circuit_optimizer.hpp"
#include "optimizer/fidelity.hpp"
#include "optimizer/rectangular_decomposer.hpp"
#include "interruptible.hpp"
#include "serial/circuit_deserializer.hpp"
#include "serial/circuit_serializer.hpp"

namespace Python {

/// The Python-facing owner of one optimiser over a fidelity problem.
class CircuitOptimizerWrapper {
public:
  // Builds the fidelity problem from the matrix, the serialised circuit and the empty modes, and
  // hands it to the optimiser in the member initialiser. A deserialisation failure throws out of
  // this constructor, so no wrapper object is created.
  CircuitOptimizerWrapper(ComplexMatrix const& target, std::string const& serialCircuit,
                          std::vector<int> const& emptyModes)
      : optimizer_(makeProblem(target, serialCircuit, emptyModes)) {}

  // The bindings reach the engine only through this reference. They set threshold, maxTime and
  // maxEval on it, run optimize, and read result and the best circuit from the same object.
  Circuit::CircuitOptimizer& optimizer() { return optimizer_; }

private:
  // Static because it runs in the member initialiser, before optimizer_ exists; the problem leaves
  // as a unique_ptr to the abstract problem type.
  static std::unique_ptr<Circuit::ACircuitOptimizationProblem> makeProblem(ComplexMatrix const& target,
                                                                           std::string const& serialCircuit,
                                                                           std::vector<int> const& emptyModes) {
    // pybind11 fills the std::string from Python bytes byte for byte, embedded zero bytes
    // included, so the stream sees the message unchanged.
    std::istringstream in(serialCircuit);
    auto circuit = Serial::CircuitDeserializer::deserialize(in);
    return std::make_unique<Circuit::CircuitOptimizationFidelity>(target, circuit, emptyModes);
  }

  Circuit::CircuitOptimizer optimizer_;
};

}  // namespace Python

namespace {

using convert::MatrixView;
using ComplexView = convert::ViewArg<MatrixView<std::complex<double>>>;

constexpr char const* kOptimizerDoc =
    "Fits a unitary matrix on an interferometer that contains variable parameters.\n"
    "A gradient descent gets as close as possible to the matrix, the distance being measured with the fidelity.\n"
    "\n"
    ":param target_matrix: The unitary matrix to fit\n"
    ":param serial_circuit: The byte representation of a unitary circuit, serialised with the protobuf call\n"
    ":param empty_modes: Optional list of modes that receive no input photon. Listing them makes the descent\n"
    "    easier: quicker, with a better fidelity on the remaining columns\n";

constexpr char const* kOptimizeTrialsDoc =
    "Starts the gradient descent several times, from arbitrary starting points.\n"
    "\n"
    ":param max_trials: The number of gradient descents (default 4). They may run in parallel on several CPU\n"
    "    cores (see lucerna.Config)\n"
    ":return: The byte representation of the optimised circuit, serialised with the protobuf call\n";

constexpr char const* kOptimizeGuessDoc =
    "Starts the gradient descent from guessed starting points.\n"
    "\n"
    ":param first_guess: The guessed optimised parameters\n"
    ":return: The byte representation of the optimised circuit, serialised with the protobuf call\n";

// The binding stores the value as given, with no range check. A descent stops at 1 - fidelity <=
// threshold, so 1e-6 stops it once fidelity reaches 0.999999.
constexpr char const* kThresholdDoc =
    "Sets the threshold on 1 - fidelity that the gradient descent tries to reach before stopping: a descent stops\n"
    "as soon as 1 - fidelity is at most this value. Typically 1e-6, which asks for a fidelity of at least 0.999999\n"
    "(0.999 would accept a fidelity of 0.001).\n";
constexpr char const* kMaxTimeDoc =
    "Sets a time limit (in seconds) for a single gradient descent: the trial stops when it is exceeded.\n";
// The binding clamps the count to INT32_MAX before storing it as a signed 32-bit value, so a huge
// unsigned input does not wrap to a negative limit.
constexpr char const* kMaxEvalDoc =
    "Sets a maximum number of iterations in a single gradient descent: the trial stops when it is exceeded.\n";

// The mesh grows quadratically: n = 2 gives 2*1/2 = 1 block, n = 4 gives 4*3/2 = 6 blocks.
constexpr char const* kDecomposerDoc =
    "Decomposes a unitary matrix of n modes into a rectangular interferometer: a mesh of n(n-1)/2 two-mode\n"
    "blocks, each made of two phase shifters and two balanced beam splitters, optionally followed by one phase\n"
    "shifter per mode (the phase correction).\n"
    "\n"
    ":param precision: The bound under which each nulled matrix element must fall (default 1e-6)\n"
    "\n"
    ">>> import lucerna as lc\n"
    ">>> import numpy as np\n"
    ">>> decomposer = lc.RectangularDecomposer()\n"
    ">>> serial_circuit = decomposer.decompose(np.array([[1, 1j], [1j, 1]]) / np.sqrt(2), True)\n"
    "\n"
    "The circuit comes back as the bytes of a serialised Circuit message (see circuit.proto, installed beside the\n"
    "module). With the phase correction it reproduces the matrix; the mesh alone reproduces it up to one phase\n"
    "per output mode.\n";

constexpr char const* kDecomposeDoc =
    "Decomposes a square unitary matrix.\n"
    "\n"
    ":param target: The unitary matrix\n"
    ":param add_phase_correction: Whether the layer of phase shifters follows the mesh (default False)\n"
    ":return: The byte representation of the circuit, serialised with the protobuf call\n";

constexpr char const* kGetInterferometerDoc =
    "Gives the circuit of the last successful decomposition again.\n"
    "\n"
    ":param add_phase_correction: Whether the layer of phase shifters follows the mesh (default False)\n"
    ":return: The byte representation of the circuit, serialised with the protobuf call\n";

// Serialises into a string stream and moves the string out with the rvalue str() overload. The
// bytes are then copied into a new Python bytes object, whose size parameter is the signed
// Py_ssize_t.
py::bytes toBytes(Circuit::CompositeCircuit const& circuit) {
  std::ostringstream out;
  Serial::CircuitSerializer::toStream(circuit, out);
  std::string const content = std::move(out).str();
  PyObject* bytes = PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size()));
  // A null return means creation failed with a Python error set. The error is cleared so that only
  // the C++ exception, which pybind11 reports as RuntimeError, reaches the caller.
  if (!bytes) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  // reinterpret_steal adopts the new reference instead of adding one, so the bytes object is freed
  // along with the py::bytes.
  return py::reinterpret_steal<py::bytes>(bytes);
}

ComplexMatrix toMatrix(ComplexView const& view) { return ComplexMatrix(*view); }

// Runs one optimisation with Ctrl-C armed, then returns the best circuit whatever the fidelity reached.
template <class Argument>
py::bytes optimizeToBytes(Python::CircuitOptimizerWrapper& self, Argument argument) {
  // A reference, so the run, its result and the best circuit all belong to the wrapper's single
  // optimiser.
  auto& optimizer = self.optimizer();
  // The lambda captures argument by reference and moves it into optimize, so a guess vector is
  // handed over without a copy.
  interruptible_call([&] { optimizer.optimize(std::move(argument)); });
  // The best circuit is serialised even when the threshold was not reached; the fidelity property
  // tells how close it came.
  return toBytes(*optimizer.generateBestCircuit());
}

}  // namespace

// pybind11 tries the two optimize overloads in binding order. A call with no argument, or with an
// int, matches the first and runs 4 trials by default. A list of floats falls through to the guess
// overload, so a call without arguments never uses first_guess's empty default.
void register_circuit_optimizer(py::module_& m) {
  py::classh<Python::CircuitOptimizerWrapper> cls(m, "CircuitOptimizer");
  cls.def(py::init([](ComplexView const& target_matrix, std::string const& serial_circuit,
                      std::vector<int> const& empty_modes) {
            // The matrix conversion runs in the factory before the wrapper is built; empty_modes
            // left at its default passes an empty list.
            return make_held<Python::CircuitOptimizerWrapper>(toMatrix(target_matrix), serial_circuit, empty_modes);
          }),
          py::arg("target_matrix"), py::arg("serial_circuit"), py::arg("empty_modes") = std::vector<int>{})
      .def(
          "optimize",
          [](Python::CircuitOptimizerWrapper& self, unsigned int max_trials) {
            return optimizeToBytes(self, max_trials);
          },
          py::arg("max_trials") = 4u, kOptimizeTrialsDoc)
      .def(
          "optimize",
          [](Python::CircuitOptimizerWrapper& self, std::vector<double> first_guess) {
            return optimizeToBytes(self, std::move(first_guess));
          },
          py::arg("first_guess") = std::vector<double>{}, kOptimizeGuessDoc)
      .def(
          "set_threshold",
          [](Python::CircuitOptimizerWrapper& self, double threshold) { self.optimizer().threshold = threshold; },
          py::arg("threshold"), kThresholdDoc)
      .def(
          "set_max_time_per_trial",
          [](Python::CircuitOptimizerWrapper& self, double max_time) { self.optimizer().maxTime = max_time; },
          py::arg("max_time"), kMaxTimeDoc)
      .def(
          "set_max_eval_per_trial",
          [](Python::CircuitOptimizerWrapper& self, unsigned int max_eval) {
            // Beyond the engine's signed range a limit is no limit in practice.
            self.optimizer().maxEval = static_cast<std::int32_t>(std::min<unsigned int>(max_eval, INT32_MAX));
          },
          py::arg("max_eval"), kMaxEvalDoc)
      .def_property_readonly(
          "fidelity",
          [](Python::CircuitOptimizerWrapper& self) { return 1.0 - self.optimizer().result.getFitness(); },
          ":return: The computed fidelity for the latest optimisation");
  // The fidelity property reports 1 minus the engine's fitness, so a fitness of 1e-6 reads as
  // 0.999999.
  cls.doc() = kOptimizerDoc;
}

// Binds the decomposer class itself, with no wrapper; precision defaults to 1e-6 at construction
// and can be read and changed later.
void register_rectangular_decomposer(py::module_& m) {
  py::classh<Circuit::RectangularDecomposer>(m, "RectangularDecomposer", kDecomposerDoc)
      .def(py::init<double>(), py::arg("precision") = 1e-6)
      .def(
          "decompose",
          [](Circuit::RectangularDecomposer& self, ComplexView const& target, bool add_phase_correction) {
            // The return value of decompose is not used. The circuit is read back from what
            // decompose leaves in the decomposer, so the two calls must run in this order.
            self.decompose(toMatrix(target));
            return toBytes(*self.getInterferometer(add_phase_correction));
          },
          py::arg("target"), py::arg("add_phase_correction") = false, kDecomposeDoc)
      .def(
          "get_interferometer",
          [](Circuit::RectangularDecomposer const& self, bool add_phase_correction) {
            // Bound on a const decomposer, it only reads the stored decomposition. Calling it
            // twice with different flags gives both forms of the circuit without decomposing
            // again.
            return toBytes(*self.getInterferometer(add_phase_correction));
          },
          py::arg("add_phase_correction") = false, kGetInterferometerDoc)
      .def("set_precision", &Circuit::RectangularDecomposer::setPrecision, py::arg("precision"))
      .def("get_precision", &Circuit::RectangularDecomposer::getPrecision);
}
