// Python class StrongSimulator.
#include "simulator_settings.hpp"

#include "backend_use.hpp"
#include "backend/slap/slap.hpp"
#include "backend/slos/slos.hpp"
#include "backend/slos/slos_v2.hpp"
#include "backend/slos/slos_v3.hpp"
#include "bindings.hpp"
#include "interruptible.hpp"
#include "simulators/strong_simulator.hpp"
#include "source/source.hpp"
#include "states/basic_state_distribution.hpp"
#include "states/fock_state.hpp"
#include "states/state_vector_distribution.hpp"

#include <memory>
#include <utility>

namespace {

constexpr const char* kClassDoc =
    "Simulates a linear optics circuit exactly (strong simulation).\n"
    "It computes the output distribution of detected states for an input distribution of possibly noisy states,\n"
    "or for a Source plugged on a perfect input state, while taking noise and post-processing (heralds,\n"
    "post-selection, detector characteristics) into account.\n"
    "\n"
    ":param sampling_backend: An instance of a lucerna strong simulation backend (SLOS, SLOS_V2, SLOS_V3 or SLAP)\n"
    "    whose unitary is set. The simulator shares it: a unitary set on it later is the one the next run uses\n";

constexpr const char* kProbsSvdDoc =
    "Compute the probability distribution from a SVDistribution input, as well as performance scores.\n"
    "\n"
    "probs_svd(SVDistribution svd)\n"
    "probs_svd(Source source, FockState perfect_input)\n"
    "\n"
    ":return: The post-selected output state distribution, a BSDistribution. The performance scores are read\n"
    "    afterwards:\n"
    "\n"
    "    * get_physical_perf() gives the performance computed from the detected photon filter\n"
    "    * get_logical_perf() gives the performance computed from the heralds and the post-selection\n";

constexpr const char* kRelPrecisionDoc =
    "Precision relative to the highest probability of interest in probs_svd.\n"
    "Input events and output terms whose probability is at most this fraction of the highest one are dropped:\n"
    "it bounds each dropped term, not the error of a result, which post-selection can magnify.\n"
    "0 drops only terms of at most 1e-16 and gives exact results. Default 1e-6.\n";
constexpr const char* kUseVectorCacheDoc =
    "Whether or not to use vector cache. Speed and memory may depend on this value and whether the results are "
    "sparse or not\n";

// One constructor per strong backend class; the simulator shares the backend object.
template <class Backend_>
void def_init(py::classh<StrongSimulator>& cls) {
  cls.def(py::init([](std::shared_ptr<Backend_> backend) { return make_held<StrongSimulator>(std::move(backend)); }),
          py::arg("sampling_backend").none(false));
}

// A run works on a copy of the simulator (settings, detectors, callback) and holds the backend
// until it ends: the callback, or another thread meanwhile, may change the simulator for the
// next run, but not what this run computes with.
template <class Compute>
BasicStateDistribution run_on_copy(StrongSimulator& s, Compute compute) {
  StrongSimulator run(s);
  const Backend::IProbBackend& backend = *run.backend;
  // The call opens before it waits for the backend: a Ctrl-C during the wait is its own. Its
  // progress reports end it with "Cancel requested." for a Ctrl-C as for a stop answer; one that
  // none of them saw (a single input has none) is the call's to raise as it ends.
  BasicStateDistribution result = interruptible_call([&] {
    const backend_use::Hold hold(run.backend->use_lock, typeid(backend));
    return compute(run);
  });
  s.take_run_results(run);
  return result;
}

}  // namespace

void register_strong_simulator(py::module_& m) {
  using namespace simulator_settings;
  py::classh<StrongSimulator> cls(m, "StrongSimulator");
  def_init<Backend::SLOS>(cls);
  def_init<Backend::SLOS_V2>(cls);
  def_init<Backend::SLOS_V3>(cls);
  def_init<Backend::SLAP>(cls);

  def_selection(
      cls, [](const StrongSimulator& s) -> const herald_map_t& { return s.get_heralds(); },
      [](StrongSimulator& s, const herald_map_t& heralds) { s.set_heralds(heralds); });
  cls.def_readwrite("rel_precision", &StrongSimulator::rel_precision, kRelPrecisionDoc)
      .def_readwrite("use_vector_cache", &StrongSimulator::use_vector_cache, kUseVectorCacheDoc);
  def_progress(
      cls, [](const StrongSimulator& s) -> const progress_function_t& { return s.progress_callback.callback(); },
      [](StrongSimulator& s, progress_function_t callback) { s.progress_callback.set_callback(std::move(callback)); },
      [](const StrongSimulator& s) { return s.progress_callback.interval(); },
      [](StrongSimulator& s, std::int64_t ms) { s.progress_callback.set_interval(ms); });
  def_detectors_and_perf(cls, kStrongPerfDocs);

  cls.def(
      "probs_svd",
      [](StrongSimulator& s, const StateVectorDistribution& svd) {
        return run_on_copy(s, [&](StrongSimulator& run) { return run.compute(svd); });
      },
      py::arg("svd"), kProbsSvdDoc);
  cls.def("probs_svd", [](StrongSimulator& s, const Source& source, const FockState& perfect_input) {
    return run_on_copy(s, [&](StrongSimulator& run) { return run.compute(source, perfect_input); });
  });

  cls.doc() = kClassDoc;
}
