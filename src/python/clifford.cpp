// Python class Clifford2017: the boson-sampling backend. sample and samples hold the interpreter
// lock throughout and arm the SIGINT handler for the duration of the engine call.
#include "state_kit.hpp"

#include "backend/clifford/clifford2017.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "interruptible.hpp"

#include <utility>

namespace {

// Passed as the third argument of py::classh, so it becomes the Python class's docstring; the
// per-method strings below are passed as the last argument of each .def and become those methods'
// docstrings.
constexpr const char* kClassDoc =
    "Clifford & Clifford 2017 boson sampling back-end.\n"
    "\n"
    "Sample generation is spread over several CPU cores; their number is controlled through lucerna.Config.\n";

constexpr const char* kSetInputStateDoc =
    "Sets the input Fock state for the sampling.\n"
    "\n"
    ":param input_state: The input state\n";

constexpr const char* kSetUnitaryDoc =
    "Sets the unitary matrix to sample on.\n"
    "\n"
    ":param u: The unitary matrix\n";

constexpr const char* kSampleDoc =
    "Generates one output sample.\n"
    "\n"
    ":return: One possible sample\n";

// The block and seed wording here describes the engine's samples(); the binding below adds only
// the interrupt handling and the completeness predicate.
constexpr const char* kSamplesDoc =
    "Generates a list of samples.\n"
    "The call uses the module's internal configuration to parallelise the computation as much as possible.\n"
    "The samples are drawn in blocks of their own seeds and returned in block order, so that after ``set_seed`` the "
    "same call returns the same samples whatever the thread count.\n"
    "Ctrl-C stops the call: it returns the samples complete so far, the draws in flight being dropped. A Ctrl-C "
    "that comes after the last draw, or that leaves all ``count`` samples drawn, raises KeyboardInterrupt as the "
    "call returns.\n"
    "MemoryError is raised, before anything is drawn, when ``count`` samples cannot be held.\n"
    "\n"
    ":param count: The number of expected samples\n"
    ":return: A BSSamples of size ``count`` with all generated samples\n";

}  // namespace

// Each bound lambda only adapts its arguments and forwards to the engine object. set_unitary takes
// a convert::UnitaryArg, whose caster copies any 1-D or 2-D array-like into a complex128 row-major
// matrix or raises a TypeError naming what it got. That matrix is then moved into the backend, so
// no second copy is made. sample goes through interruptible_call. samples goes through
// sampling_call with a predicate that reports whether the draw is complete: for count 1000, a
// result of 600 samples gives false and 1000 gives true.
void register_clifford2017(py::module_& m) {
  // The parameterless constructor is the only way Python builds the backend, so the input state
  // and unitary must be set through the two setters before sampling.
  py::classh<Backend::Clifford2017>(m, "Clifford2017", kClassDoc)
      .def(py::init<>())
      .def(
          "set_input_state", [](Backend::Clifford2017& b, const FockState& state) { b.setInputState(state); },
          py::arg("input_state"), kSetInputStateDoc)
      .def(
          "set_unitary", [](Backend::Clifford2017& b, convert::UnitaryArg u) { b.setUnitary(std::move(u.matrix)); },
          py::arg("u"), kSetUnitaryDoc)
      .def(
          "sample",
          [](Backend::Clifford2017& b) { return interruptible_call([&] { return b.sample(); }); },
          kSampleDoc)
      .def(
          "samples",
          [](Backend::Clifford2017& b, unsigned int count) {
            // An interrupted run keeps what it drew.
            return sampling_call([&] { return b.samples(count); },
                                 [count](const auto& drawn) { return drawn.size() == count; });
          },
          py::arg("count"), kSamplesDoc);
}
