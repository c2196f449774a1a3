// Python class SamplingSimulator: noisy sampling over a Clifford2017 backend. samples holds the
// interpreter lock throughout and arms the SIGINT handler for the engine call; a run stopped by
// Ctrl-C or by its callback returns what it drew.
#include "state_kit.hpp"

#include "simulator_settings.hpp"

#include "backend/clifford/clifford2017.hpp"
#include "bindings.hpp"
#include "interruptible.hpp"
#include "simulators/sampling_simulator.hpp"
#include "source/source.hpp"
#include "states/fock_state.hpp"
#include "states/state_vector_distribution.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace {

using simulators::SamplingSimulator;

// Only the svd form of samples carries this docstring. It lists both call signatures because the
// source form below is bound without a docstring of its own.
constexpr const char* kSamplesDoc =
    "Run a noisy sampling simulation and retrieve the results\n"
    "\n"
    "samples(SVDistribution svd, int max_samples, int max_shots)\n"
    "samples(Source source, FockState perfect_input, int max_samples, int max_shots)\n"
    "\n"
    "max_shots and max_samples act as a dual threshold: the acquisition stops as soon as one of them is reached.\n"
    "A sample is any sampled state that passes all selections; a shot is any sampled state with at least one "
    "photon (when ``min_photons_filter`` and the heralds ask for no photon, as by default, a draw with no photon "
    "counts as a shot too).\n"
    "\n"
    "Shots are drawn in blocks of their own seeds and taken in block order, so that after ``set_seed`` the same call "
    "returns the same samples, in the same order, whatever the thread count.\n"
    "A stop (Ctrl-C, or a progress callback that returns True) ends the call, which returns the samples complete so "
    "far; the draws in flight are dropped. A Ctrl-C that comes after the last draw, or that leaves the run whole "
    "(one of its limits reached all the same), raises KeyboardInterrupt as the call returns. MemoryError is raised, before anything is drawn, when the samples asked "
    "for cannot be held.\n"
    "\n"
    ":param max_samples: The maximum number of samples to return\n"
    ":param max_shots: The maximum number of shots to make; None means no limit (default)\n"
    ":return: The sampled BSSamples\n";

}  // namespace

// Binds SamplingSimulator in this order: a factory constructor over a Clifford2017 backend, then
// the herald, progress and detector settings through the simulator_settings helpers, then the two
// samples overloads.
void register_sampling_simulator(py::module_& m) {
  using namespace simulator_settings;
  py::classh<SamplingSimulator> cls(m, "SamplingSimulator");
  // The none(false) on sampling_backend makes pybind11 refuse None with a TypeError before this
  // factory runs.
  cls.def(py::init([](std::shared_ptr<Backend::Clifford2017> backend) {
            return make_held<SamplingSimulator>(std::move(backend));
          }),
          py::arg("sampling_backend").none(false));

  // Heralds are handed out by const reference and replaced whole by the setter; the helper reaches
  // the field only through these two accessors.
  def_selection(
      cls, [](const SamplingSimulator& s) -> const herald_map_t& { return s.heralds; },
      [](SamplingSimulator& s, const herald_map_t& heralds) { s.heralds = heralds; });
  // The callback is moved into the simulator; callback_interval is read and written as a plain
  // int64 count of milliseconds.
  def_progress(
      cls, [](const SamplingSimulator& s) -> const progress_function_t& { return s.progress_callback; },
      [](SamplingSimulator& s, progress_function_t callback) { s.progress_callback = std::move(callback); },
      [](const SamplingSimulator& s) { return s.callback_interval; },
      [](SamplingSimulator& s, std::int64_t ms) { s.callback_interval = ms; });
  def_detectors_and_perf(cls, kSamplingPerfDocs);

  cls.def(
      "samples",
      [](SamplingSimulator& s, const StateVectorDistribution& svd, int max_samples, std::optional<int> max_shots) {
        // The run is handed to sampling_call as a callable. A second callable ignores the result
        // and asks the simulator whether last_run_whole holds after the run. Both capture by
        // reference, which holds because they are used only within this call.
        return sampling_call([&] { return s.samples(svd, max_samples, max_shots); },
                             [&s](const auto&) { return s.last_run_whole(); });
      },
      py::arg("svd"), py::arg("max_samples"), py::arg("max_shots") = py::none(), kSamplesDoc);
  // Arguments by position only; no shot limit unless one is given, as in the form above.
  cls.def(
      "samples",
      [](SamplingSimulator& s, const Source& source, const FockState& perfect_input, int max_samples,
         std::optional<int> max_shots) {
        // Uses the same wrapping as the svd form, here over a source and its perfect input.
        return sampling_call([&] { return s.samples(source, perfect_input, max_samples, max_shots); },
                             [&s](const auto&) { return s.last_run_whole(); });
      },
      py::arg(), py::arg(), py::arg(), py::arg() = py::none());

  // The class docstring comes from simulator_settings rather than being written in this file.
  cls.doc() = kSamplingClassDoc;
}
