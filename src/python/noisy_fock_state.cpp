// Python class NoisyFockState.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "state_arithmetic.hpp"
#include "states/annotated_fock_state.hpp"
#include "states/basic_state_parser.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using NFS = NoisyFockState;
using AFS = AnnotatedFockState;

// This state facing an annotated one: each noise tag becomes the annotation "_:tag".
AFS promoted(const NFS& s) { return AFS(NFS(s)); }

}  // namespace

// Binds NoisyFockState as a Python class on module m. Operations that mix it with a FockState
// first wrap the FockState with the NFS(FockState) constructor and then use the NFS operation.
// Operations that mix it with an AnnotatedFockState go the other way: they promote this state with
// promoted(), so the AnnotatedFockState operation gives the result. Every bound method except
// __imul__ takes the state as const, so the others return new objects and leave the Python
// instance as it was. Equality is bound only between two noisy states; with is_operator, pybind11
// answers NotImplemented to any other right operand.
void register_noisy_fock_state(py::module_& m) {
  using namespace state_kit;
  using namespace state_arithmetic;

  // The class object is kept in a variable so that its docstring can be set once all methods are
  // bound.
  py::classh<NFS> cls(m, "NoisyFockState");
  // pybind11 tries constructor overloads in the order they are registered and takes the first
  // whose arguments convert. So a NoisyFockState argument reaches the copy overload before the
  // FockState one, and the string overload is tried last. The two-argument form pairs the
  // FockState with one tag per photon, read in photon order from mode 0 upward. A Python int
  // outside 0..255 does not convert to unsigned char, so such a tag list matches no overload.
  // __len__ is bound to m, so len() gives the mode count, not the photon count.
  cls.def(py::init<>(), "Empty noisy fockstate")
      .def(py::init([](const NFS& nfs) { return NFS(nfs); }), py::arg("nfs"),
           "Constructor from existing noisy fockstate")
      .def(py::init([](const FockState& fs) { return NFS(fs); }), py::arg("fs"),
           "Constructor from existing fockstate, setting all photons to a {0} noise tag")
      .def(py::init([](const FockState& fs, const std::vector<unsigned char>& noise) { return NFS(fs, noise, false); }),
           py::arg("fs"), py::arg("noise"),
           "Constructor from existing fockstate and a noise tag list describing the tag for each photon (in order)")
      .def(py::init([](const ParsedBasicState& parsed) { return NFS(parsed); }), py::arg("parsed_bs"),
           "Constructor from parsed basic state")
      .def(py::init([](const std::string& text) { return NFS(text.c_str()); }), py::arg("str"),
           "Constructor from string representation")
      .def("__len__", &NFS::m)
      .def_property_readonly("m", &NFS::m, ":return: The number of modes")
      .def_property_readonly("n", &NFS::n, ":return: The number of photons")
      .def("__getitem__", [](const NFS& s, int mk) { return s[mk]; }, py::arg("mk"))
      .def("__getitem__", [](const NFS& s, const py::slice& sl) {
        // The Python slice is resolved against the mode count, so the bounds index modes, not
        // photons.
        const SliceBounds b = slice_bounds(sl, s.m());
        // s.slice builds a new state from the chosen modes with the slice's step; s is const and
        // stays as it was.
        return s.slice(b.start, b.stop, b.step);
      })
      .def("set_slice",
           [](const NFS& s, const py::slice& sl, const FockState& other) {
             // The FockState is wrapped as a NoisyFockState first so that NFS::set_slice receives
             // two states of the same type.
             const NFS replacement(other);
             // set_slice_bounds resolves the slice against this state's mode count; only start and
             // stop are passed on, so a step in the slice has no effect on this call.
             const SliceBounds b = set_slice_bounds(sl, s.m());
             // The replaced state comes back as a new object; the Python object s is not modified.
             return s.set_slice(replacement, b.start, b.stop);
           })
      .def("set_slice",
           [](const NFS& s, const py::slice& sl, const AFS& other) {
             // This state is promoted rather than the replacement being reduced, so the
             // annotations of other survive and the result is an AnnotatedFockState.
             AFS self = promoted(s);
             // The bounds are resolved against the mode count of the original noisy state that the
             // promoted copy was made from.
             const SliceBounds b = set_slice_bounds(sl, s.m());
             // set_slice runs on the local promoted copy, and its result, not the copy, is
             // returned.
             return self.set_slice(other, b.start, b.stop);
           })
      .def("set_slice",
           [](const NFS& s, const py::slice& sl, const NFS& other) {
             // Same-type replacement: no conversion, only the slice resolution.
             const SliceBounds b = set_slice_bounds(sl, s.m());
             return s.set_slice(other, b.start, b.stop);
           })
      .def("set_slice",
           [](const NFS& s, const FockState& other, int start, int end) {
             // These index overloads pass start and end straight to set_slice without the slice
             // resolution the slice overloads do, so any handling of negative or out-of-range
             // indices is left to set_slice.
             return s.set_slice(NFS(other), start, end);
           })
      .def(
          "set_slice", [](const NFS& s, const NFS& other, int start, int end) { return s.set_slice(other, start, end); },
          doc_set_slice)
      .def("set_slice",
           [](const NFS& s, const AFS& other, int start, int end) { return promoted(s).set_slice(other, start, end); })
      .def("slice", [](const NFS& s, int start, int end, int step) { return s.slice(start, end, step); })
      .def(
          "remove_modes", [](const NFS& s, const std::vector<unsigned char>& modes) { return s.remove_modes(modes); },
          py::arg("modes"),
          "\n:param modes: The list of modes to remove.\n"
          ":return: A new state with only the modes that are not in ``modes``\n")
      .def("__iter__", [](const NFS& s) { return mode_iterator(s.state()); }, py::keep_alive<0, 1>())
      .def(
          "__str__", [](const NFS& s, bool show_annotations) { return state_text(s, "NoisyFockState", show_annotations); },
          py::arg("show_annotations") = true)
      .def(
          "__repr__", [](const NFS& s, bool show_annotations) { return state_text(s, "NoisyFockState", show_annotations); },
          py::arg("show_annotations") = true)
      .def("__hash__", &hash_value<NFS>)
      .def("__copy__", &copy_value<NFS>)
      .def("__deepcopy__", &deep_copy_value<NFS>)
      .def("__mul__", [](const NFS& a, const FockState& b) { return a * NFS(b); }, py::is_operator())
      .def("__mul__", [](const NFS& a, const NFS& b) { return a * b; }, py::is_operator())
      .def("__mul__", [](const NFS& a, const AFS& b) { return promoted(a) * b; }, py::is_operator())
      .def("__mul__", [](const NFS& s, amplitude_t c) { return times(s, c); }, py::is_operator())
      .def("__rmul__", [](const NFS& s, amplitude_t c) { return times_left(s, c); }, py::is_operator())
      .def("__mul__", [](const NFS& s, double x) { return times(s, amplitude_t(x, 0)); }, py::is_operator())
      .def("__rmul__", [](const NFS& s, double x) { return times_left(s, amplitude_t(x, 0)); }, py::is_operator())
      .def("__mul__", [](const NFS& s, int k) { return times(s, amplitude_t(k, 0)); }, py::is_operator())
      .def("__rmul__", [](const NFS& s, int k) { return times_left(s, amplitude_t(k, 0)); }, py::is_operator())
      .def(
          "__imul__", [](NFS& a, const FockState& b) -> NFS& { return a *= NFS(b); }, py::is_operator(),
          py::return_value_policy::reference)
      .def(
          "__imul__", [](NFS& a, const NFS& b) -> NFS& { return a *= b; }, py::is_operator(),
          py::return_value_policy::reference)
      .def("__add__", &plus<NFS, FockState>, py::is_operator())
      .def("__add__", &plus<NFS, NFS>, py::is_operator())
      .def("__add__", &plus<NFS, AFS>, py::is_operator())
      .def("__sub__", &minus<NFS, FockState>, py::is_operator())
      .def("__sub__", &minus<NFS, NFS>, py::is_operator())
      .def("__sub__", &minus<NFS, AFS>, py::is_operator())
      .def("__neg__", &negated<NFS>, py::is_operator())
      .def("__pow__", [](const NFS& s, unsigned k) { return s.pow(k); })
      .def("__eq__", [](const NFS& a, const NFS& b) { return a == b; }, py::is_operator())
      .def("__ne__", [](const NFS& a, const NFS& b) { return !(a == b); }, py::is_operator())
      .def("clear_annotations", [](const NFS& s) { return s.state(); },
           ":return: The underlying ``FockState`` containing only the photon positions")
      .def("get_mode_annotations", &NFS::get_mode_annotations, py::arg("m"),
           "\n:param m: The mode to get the annotations from.\n"
           ":return: A list of all noise tags on this mode, with repetition if more than 1 photon share the same "
           "tag.\n")
      .def("get_photon_annotation", &NFS::get_photon_annotation, py::arg("n"),
           "\n:param n: The photon to take the noise from, where photons are sorted mode by mode.\n"
           ":return: The noise tag of the given photon.\n")
      // Every photon carries a tag, so any photon at all is an annotation.
      .def_property_readonly(
          "has_annotations", [](const NFS& s) { return s.n() > 0; },
          ":return: ``True`` if the state has any photon with annotation, ``False`` otherwise.")
      .def("inject_annotation",
           [](const NFS&, const py::args&, const py::kwargs&) {
             // The signature accepts any positional and keyword arguments so that every call form
             // reaches this body and raises the same error, which pybind11 reports as a Python
             // RuntimeError. Tags cannot be added to an existing noisy state this way.
             throw std::runtime_error("Can't inject annotation in a NoisyFockState");
           })
      .def_property_readonly(
          "has_polarization", [](const NFS&) { return false; },
          ":return: ``True`` if the state has any photon with polarization annotation (key \"P\"), ``False`` "
          "otherwise.")
      .def("separate_state", &NFS::separate_state,
           "Separate a noisy state into a list of perfect Fock states.\n"
           "Photons within one state are indistinguishable, photons of different states are distinguishable.\n"
           "\n"
           ">>> from lucerna import FockState, NoisyFockState\n"
           ">>> state = NoisyFockState(FockState([1, 2]), [0, 0, 1])\n"
           ">>> print(state.separate_state())\n"
           "[ |1,1>, |0,1> ]\n"
           "\n"
           ":return: A list of states, each one being a collection of indistinguishable photons from this state.\n")
      .def("split_state", &NFS::split_state,
           "Split a noisy state into perfect Fock states, one per noise tag.\n"
           "\n"
           ">>> from lucerna import FockState, NoisyFockState\n"
           ">>> state = NoisyFockState(FockState([1, 2]), [0, 0, 1])\n"
           ">>> print(state.split_state())\n"
           "{0: |1,1>, 1: |0,1>}\n"
           "\n"
           ":return: A dict of states of indistinguishable photons, each associated with the noise tag it was "
           "defined with.\n")
      .def("photon2mode", &NFS::photon2mode, py::arg("n"),
           "\n:param n: The photon index.\n"
           ":return: The mode of the nth photon, where photons are sorted by ascending mode number.\n")
      .def("mode2photon", &NFS::mode2photon, py::arg("mode"),
           "\n:param mode: The mode of the photon.\n"
           ":return: The index of the first photon in the given mode (when photons are ordered mode by mode), "
           "or -1 if the mode is empty.\n")
      .def("prodnfact", [](const NFS& s) { return s.state().prodnfact(); },
           ":return: The product of factorials of the photon count in each mode "
           "(``self[0]! * self[1]! * ... * self[m-1]!``)")
      .def("merge", [](const NFS& a, const NFS& b) { return a.merge(b); }, doc_merge)
      .def("merge", [](const NFS& a, const FockState& b) { return a.merge(NFS(b)); })
      .def("merge", [](const NFS& a, const AFS& b) { return promoted(a).merge(b); })
      .def("threshold_detection", [](const NFS& s) { return s.state().threshold_detection(); })
      .def(
          "threshold_detection", [](const NFS& s, int threshold) { return s.state().threshold_detection(threshold); },
          py::arg("threshold"),
          "\n:param threshold: Maximum number of photons per mode.\n"
          ":return: a new ``FockState`` where the photon count of mode m is min(threshold, self[m])\n");

  // Worked example: FockState([1, 0, 2]) holds three photons, so the tag list [0, 0, 1] gives the
  // mode-0 photon tag 0 and the two mode-2 photons tags 0 and 1. It prints as |{0},0,{0}{1}>.
  cls.doc() =
      "\nA NoisyFockState is a collection of one or several batches of indistinguishable photons; photons of "
      "different batches are distinguishable. A batch is identified by an integer noise tag between 0 and 255.\n"
      "As for an AnnotatedFockState, photons are written with braces, but only the noise tag goes inside.\n"
      "It is built from a FockState and a list of n noise tags, one per photon, starting from mode 0.\n"
      "\n"
      ">>> from lucerna import FockState, NoisyFockState\n"
      ">>> fs = FockState([1, 0, 2])\n"
      ">>> nfs = NoisyFockState(fs, [0, 0, 1])\n"
      ">>> print(nfs)\n"
      "|{0},0,{0}{1}>\n";
}
