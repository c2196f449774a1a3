// Python members shared by SamplingSimulator and StrongSimulator: the run settings, the progress
// callback, the detector list read from serial-format bytes and the two performance figures.
#pragma once

#include "bindings.hpp"
#include "exit_guard.hpp"
#include "postselect/post_select.hpp"
#include "simulators/detector_list.hpp"

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simulator_settings {

/// The engine's progress reporter: (fraction done, text) -> stop?
using progress_function_t = std::function<bool(double, const std::string&)>;
/// Mode -> expected count of detected photons.
using herald_map_t = std::map<unsigned char, unsigned char>;

/// Class docstring of SamplingSimulator.
inline constexpr const char* kSamplingClassDoc =
    "Simulates a sampling, using a perfect sampling algorithm.\n"
    "It is used to take advantage of a parallel sampling algorithm computing several output states at once, while "
    "taking noise and post-processing (heralds, post-selection, detector characteristics) into account.\n"
    "\n"
    ":param sampling_backend: An instance of a lucerna sampling backend, such as Clifford2017\n";

inline constexpr const char* kMinPhotonsFilterDoc =
    "The minimum number of detected photons in any resulting state, excluding heralds.\n"
    "Sampled states that don't have enough photons will go into the physical perf.\n"
    "The photons the heralds expect come on top: a state needs at least ``min_photons_filter`` photons plus those,\n"
    "so that with heralds {1: 1} even a filter of 0 sends the states with no photon into the physical perf.\n";
inline constexpr const char* kKeepHeraldsDoc =
    "Whether the modes bearing heralds are kept in the resulting states.\n"
    "If kept, all of them hold the number of photons expected by their herald.\n"
    "Default ``True``.\n";
inline constexpr const char* kHeraldsDoc =
    "A map associating each mode to a wanted number of detected photons on this mode.\n"
    "Sampled states that do not fulfill this condition will be rejected and counted into the logical perf; with\n"
    "differentiate_perf False, those whose mismatch already shows during detection count into the physical perf.\n"
    "The photons they expect add to ``min_photons_filter``: a state with fewer photons in all goes into the physical\n"
    "perf.\n";
inline constexpr const char* kPostSelectDoc =
    "A PostSelect that will be applied so that each sample will fulfill the conditions described in the "
    "PostSelect.\n"
    "Rejected states will go into the logical perf.\n";
inline constexpr const char* kDifferentiatePerfDoc =
    "If True, the physical and logical performances are each computed exactly, at some cost in speed.\n"
    "If False, they may differ from their exact values, but their product is still the global performance.\n"
    "Default ``False``.\n";
inline constexpr const char* kProgressDoc =
    "A callable used to monitor the progress of the computation and to stop it.\n"
    "Its signature is Callable[[progress: float[0, 1], message: str], bool].\n"
    "If it returns True, the call stops: ``SamplingSimulator.samples`` returns the samples complete so far (the "
    "draws in flight are dropped, and the last report gives the fraction really done), while "
    "``StrongSimulator.probs_svd`` raises KeyboardInterrupt \"Cancel requested.\". Such a stop ends this call only; "
    "calls running in other threads go on.\n"
    "Setting None removes any existing callback; a call already running keeps the callback it started with.\n";
inline constexpr const char* kSetDetectorsDoc =
    "Set the detectors, applied to each sample before the logical selection.\n"
    "\n"
    ":param serialized_detectors: A list of detectors serialized as byte strings. It must be either empty (no "
    "detectors applied, the same as perfect detectors) or as long as the circuit and the input state.\n";
inline constexpr const char* kCallbackIntervalDoc =
    "The pause between two calls of ``progress_callback``, in seconds.\n"
    "Default ``1.0``.\n";

/// Docstrings of get_physical_perf and get_logical_perf, which name the class's run method.
struct PerfDocs {
  const char* physical;
  const char* logical;
};
inline constexpr PerfDocs kSamplingPerfDocs{
    "Return the computed physical perf. Must be called after a call to the ``samples`` method.\n"
    "It is the probability of a state with at least ``min_photons_filter`` detected photons plus the photons the\n"
    "heralds expect; with ``differentiate_perf`` False, a herald mismatch already seen during detection lowers it\n"
    "too.\n",
    "Return the computed logical perf. Must be called after a call to the ``samples`` method.\n"};
inline constexpr PerfDocs kStrongPerfDocs{
    "Return the computed physical perf. Must be called after a call to the ``probs_svd`` method.\n"
    "It is the probability of a state with at least ``min_photons_filter`` detected photons plus the photons the\n"
    "heralds expect; with ``differentiate_perf`` False, a herald mismatch already seen during detection lowers it\n"
    "too.\n",
    "Return the computed logical perf. Must be called after a call to the ``probs_svd`` method.\n"};

/// The herald map written to `heralds`: a dict (or any mapping) of ints from 0 to 255, read
/// whole before anything is stored. A refusal names the wrong mode and the range.
inline herald_map_t heralds_from_python(const py::handle& value) {
  const bool mapping = py::isinstance<py::dict>(value) ||
                       py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"));
  if (!mapping)
    throw py::type_error(fmt::format("heralds must be a dict {{mode: expected count}} of ints from 0 to 255, got a {}",
                                     py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>()));
  // What an int parameter takes: an int, a NumPy integer or an __index__ object, never a float.
  const auto to_byte = [](const py::handle& h) -> std::optional<unsigned char> {
    py::detail::make_caster<long long> caster;
    if (!caster.load(h, false)) return std::nullopt;
    const long long v = py::detail::cast_op<long long>(caster);
    if (v < 0 || v > 255) return std::nullopt;
    return static_cast<unsigned char>(v);
  };
  herald_map_t heralds;
  const auto map = py::reinterpret_borrow<py::object>(value);
  for (const auto key : map) {
    const auto mode = to_byte(key);
    if (!mode)
      throw py::type_error(
          fmt::format("heralds: mode {} is not an int from 0 to 255", py::repr(key).cast<std::string>()));
    const py::object expected = map[key];
    const auto count = to_byte(expected);
    if (!count)
      throw py::type_error(fmt::format("heralds: the expected count {} of mode {} is not an int from 0 to 255",
                                       py::repr(expected).cast<std::string>(), *mode));
    heralds[*mode] = *count;
  }
  return heralds;
}

/// Seconds as whole milliseconds, truncated toward zero; NaN gives 0 and the infinities saturate,
/// where a plain conversion would be undefined.
inline std::int64_t to_milliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  constexpr double limit = 9.2e18;
  if (ms >= limit) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

/// min_photons_filter, keep_heralds, heralds, postselect and differentiate_perf, in this order.
/// `get_heralds(sim)` reads and `set_heralds(sim, map)` writes the class's herald map.
template <class Sim, class GetHeralds, class SetHeralds>
void def_selection(py::classh<Sim>& cls, GetHeralds get_heralds, SetHeralds set_heralds) {
  cls.def_readwrite("min_photons_filter", &Sim::min_photons_filter, kMinPhotonsFilterDoc)
      .def_readwrite("keep_heralds", &Sim::keep_heralds, kKeepHeraldsDoc)
      .def_property(
          "heralds", [get_heralds](const Sim& s) { return herald_map_t(get_heralds(s)); },
          [set_heralds](Sim& s, const py::object& heralds) { set_heralds(s, heralds_from_python(heralds)); },
          kHeraldsDoc)
      // Read as a view of the simulator's own post-selection (it keeps the simulator alive); written by copy.
      .def_property("postselect",
                    py::cpp_function([](Sim& s) -> PostSelect& { return s.postselect; },
                                     py::return_value_policy::reference_internal),
                    py::cpp_function([](Sim& s, const PostSelect& ps) { s.postselect = ps; }, py::is_method(cls),
                                     py::arg("value").none(false)),
                    kPostSelectDoc)
      .def_readwrite("differentiate_perf", &Sim::differentiate_perf, kDifferentiatePerfDoc);
}

/// progress_callback and callback_interval, over accessors of the function object and of the
/// interval in milliseconds.
template <class Sim, class GetCallback, class SetCallback, class GetInterval, class SetInterval>
void def_progress(py::classh<Sim>& cls, GetCallback get_callback, SetCallback set_callback, GetInterval get_interval,
                  SetInterval set_interval) {
  cls.def_property(
         "progress_callback", [get_callback](const Sim& s) { return progress_function_t(get_callback(s)); },
         [set_callback](Sim& s, exit_guard::PythonProgress callback) {
           set_callback(s, callback ? progress_function_t(std::move(callback)) : progress_function_t());
         },
         kProgressDoc)
      .def_property(
          "callback_interval",
          [get_interval](const Sim& s) { return static_cast<double>(get_interval(s)) / 1000.0; },
          [set_interval](Sim& s, double seconds) { set_interval(s, to_milliseconds(seconds)); },
          kCallbackIntervalDoc);
}

/// set_detectors, get_physical_perf and get_logical_perf.
template <class Sim>
void def_detectors_and_perf(py::classh<Sim>& cls, const PerfDocs& perf_docs) {
  cls.def(
         "set_detectors",
         [](Sim& s, const std::vector<std::string>& serialized) {
           // Built whole before the simulator is touched: a bad entry leaves the previous detectors.
           s.set_detectors(simulators::detectors_from_serial(serialized));
         },
         py::arg("serialized_detectors"), kSetDetectorsDoc)
      .def("get_physical_perf", &Sim::get_physical_perf, perf_docs.physical)
      .def("get_logical_perf", &Sim::get_logical_perf, perf_docs.logical);
}

}  // namespace simulator_settings
