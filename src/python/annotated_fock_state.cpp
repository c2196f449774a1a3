// Python class AnnotatedFockState.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "state_arithmetic.hpp"
#include "states/annotated_fock_state.hpp"
#include "states/annotation.hpp"
#include "states/basic_state_parser.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

#include <complex>
#include <map>
#include <string>
#include <vector>

namespace {

using AFS = AnnotatedFockState;

// The poorer kinds promoted to annotated: a perfect state without annotations, a noisy one with
// each tag turned into the annotation "_:tag".
AFS promoted(const FockState& s) { return AFS(s); }
// Copies `s` into a temporary NoisyFockState and builds the annotated state from that temporary,
// so `s` itself is only read.
AFS promoted(const NoisyFockState& s) { return AFS(NoisyFockState(s)); }

// Slice form of set_slice for a FockState or NoisyFockState replacement: `other` is promoted
// first, so the annotated set_slice does the work for every kind of replacement.
template <class T>
AFS set_slice_form(const AFS& s, const py::slice& sl, const T& other) {
  AFS replacement = promoted(other);
  // Only start and stop are taken from the slice, measured against the m() modes of `s`; the
  // slice's step is not passed on to set_slice.
  const state_kit::SliceBounds b = state_kit::set_slice_bounds(sl, s.m());
  // `s` is const, so the result is a new state, and the Python object that called set_slice keeps
  // its modes and annotations.
  return s.set_slice(replacement, b.start, b.stop);
}

}  // namespace

// Binds AnnotatedFockState on module `m`. pybind11 tries the overloads of one name in the order
// they are defined, first without implicit conversions and then with them, so the order of the
// set_slice, __mul__, __imul__, __add__, __sub__ and merge overloads below decides which form a
// Python call reaches.
void register_annotated_fock_state(py::module_& m) {
  using namespace state_kit;
  using namespace state_arithmetic;

  // py::classh keeps each bound state in pybind11's smart holder.
  py::classh<AFS> cls(m, "AnnotatedFockState");
  // Operations with a FockState or NoisyFockState promote it before the annotated operator runs,
  // so results are always AnnotatedFockState. The __imul__ forms return the left state by
  // reference, so `a *= b` leaves the name on the same, changed Python object. keep_alive<0, 1> on
  // __iter__ keeps the state alive for as long as the mode iterator exists.
  cls.def(py::init<>(), "Empty Fock state")
      .def(py::init([](const AFS& fs) { return AFS(fs); }), py::arg("fs"), "Constructor from an existing Fock state")
      .def(py::init([](int modes) { return AFS(modes); }), "Vacuum state constructor, 0 photon")
      .def(py::init([](const ParsedBasicState& parsed) { return AFS(parsed); }), py::arg("parsed_bs"),
           "Constructor from parsed basic state")
      .def(py::init([](const std::string& text) { return AFS(text.c_str()); }), py::arg("str"),
           "Constructor from string representation")
      .def(py::init([](const std::vector<int>& counts) { return AFS(counts); }), py::arg("fs_vec"),
           "Constructor from int vector")
      .def(py::init([](const std::vector<int>& counts, const std::map<int, std::vector<std::string>>& annotations) {
             // The counts and the int-to-strings map are handed unchanged to the AFS constructor,
             // which alone decides how the strings are read.
             return AFS(counts, annotations);
           }),
           py::arg("fs_vec"), py::arg("mode_annotation"), "Constructor from int vector and annotation map")
      .def("__len__", &AFS::m)
      .def_property_readonly("m", &AFS::m, ":return: The number of modes")
      .def_property_readonly("n", &AFS::n, ":return: The number of photons")
      .def("__getitem__", [](const AFS& s, int mk) { return s[mk]; }, py::arg("mk"))
      .def("__getitem__",
           [](const AFS& s, const py::slice& sl) {
             // slice_bounds turns the Python slice into start, stop and step over the m() modes of
             // `s`, and all three reach AFS::slice, unlike the set_slice slice forms.
             const SliceBounds b = slice_bounds(sl, s.m());
             return s.slice(b.start, b.stop, b.step);
           })
      .def("set_slice", &set_slice_form<FockState>)
      .def("set_slice", &set_slice_form<NoisyFockState>)
      .def("set_slice",
           [](const AFS& s, const py::slice& sl, const AFS& other) {
             // Same bounds as the promoted slice forms above, with a replacement that is already
             // annotated and so needs no promotion.
             const SliceBounds b = set_slice_bounds(sl, s.m());
             return s.set_slice(other, b.start, b.stop);
           })
      .def("set_slice",
           [](const AFS& s, const FockState& other, int start, int end) {
             // Explicit start and end are passed straight to set_slice, without the bound
             // translation that the slice forms go through.
             return s.set_slice(promoted(other), start, end);
           })
      .def("set_slice",
           [](const AFS& s, const NoisyFockState& other, int start, int end) {
             // Same as the FockState form, with the noisy replacement promoted before set_slice
             // sees it.
             return s.set_slice(promoted(other), start, end);
           })
      .def(
          "set_slice", [](const AFS& s, const AFS& other, int start, int end) { return s.set_slice(other, start, end); },
          doc_set_slice)
      .def("slice", [](const AFS& s, int start, int end, int step) { return s.slice(start, end, step); })
      .def(
          "remove_modes", [](const AFS& s, const std::vector<unsigned char>& modes) { return s.remove_modes(modes); },
          py::arg("modes"),
          "\n:param modes: The list of modes to remove.\n"
          ":return: A new state with only the modes that are not in ``modes``\n")
      .def("__iter__", [](const AFS& s) { return mode_iterator(s.state()); }, py::keep_alive<0, 1>())
      .def(
          "__str__", [](const AFS& s, bool show_annotations) { return state_text(s, "AnnotatedFockState", show_annotations); },
          py::arg("show_annotations") = true)
      .def(
          "__repr__", [](const AFS& s, bool show_annotations) { return state_text(s, "AnnotatedFockState", show_annotations); },
          py::arg("show_annotations") = true)
      .def("__hash__", &hash_value<AFS>)
      .def("__copy__", &copy_value<AFS>)
      .def("__deepcopy__", &deep_copy_value<AFS>)
      .def("__mul__", [](const AFS& a, const FockState& b) { return a * promoted(b); }, py::is_operator())
      .def("__mul__", [](const AFS& a, const NoisyFockState& b) { return a * promoted(b); }, py::is_operator())
      .def("__mul__", [](const AFS& a, const AFS& b) { return a * b; }, py::is_operator())
      .def("__mul__", [](const AFS& s, amplitude_t c) { return times(s, c); }, py::is_operator())
      .def("__rmul__", [](const AFS& s, amplitude_t c) { return times_left(s, c); }, py::is_operator())
      .def("__mul__", [](const AFS& s, double x) { return times(s, amplitude_t(x, 0)); }, py::is_operator())
      .def("__rmul__", [](const AFS& s, double x) { return times_left(s, amplitude_t(x, 0)); }, py::is_operator())
      .def("__mul__", [](const AFS& s, int k) { return times(s, amplitude_t(k, 0)); }, py::is_operator())
      .def("__rmul__", [](const AFS& s, int k) { return times_left(s, amplitude_t(k, 0)); }, py::is_operator())
      .def(
          "__imul__", [](AFS& a, const FockState& b) -> AFS& { return a *= promoted(b); }, py::is_operator(),
          py::return_value_policy::reference)
      .def(
          "__imul__", [](AFS& a, const NoisyFockState& b) -> AFS& { return a *= promoted(b); }, py::is_operator(),
          py::return_value_policy::reference)
      .def(
          "__imul__", [](AFS& a, const AFS& b) -> AFS& { return a *= b; }, py::is_operator(),
          py::return_value_policy::reference)
      .def("__add__", &plus<AFS, FockState>, py::is_operator())
      .def("__add__", &plus<AFS, NoisyFockState>, py::is_operator())
      .def("__add__", &plus<AFS, AFS>, py::is_operator())
      .def("__sub__", &minus<AFS, FockState>, py::is_operator())
      .def("__sub__", &minus<AFS, NoisyFockState>, py::is_operator())
      .def("__sub__", &minus<AFS, AFS>, py::is_operator())
      .def("__neg__", &negated<AFS>, py::is_operator())
      .def("__pow__", [](const AFS& s, unsigned k) { return s.pow(k); })
      .def("merge", [](const AFS& a, const AFS& b) { return a.merge(b); }, doc_merge)
      .def("merge", [](const AFS& a, const FockState& b) { return a.merge(promoted(b)); })
      .def("merge", [](const AFS& a, const NoisyFockState& b) { return a.merge(promoted(b)); })
      .def("__eq__", [](const AFS& a, const AFS& b) { return a == b; }, py::is_operator())
      .def("__ne__", [](const AFS& a, const AFS& b) { return a != b; }, py::is_operator())
      .def("clear_annotations", &AFS::clear_annotations,
           ":return: The underlying ``FockState`` containing only the photon positions")
      .def("get_mode_annotations", &AFS::get_mode_annotations, py::arg("m"),
           "\n:param m: The mode to get the annotations from.\n"
           ":return: A list of all annotations on this mode, with repetition if more than one photon share the "
           "same annotation.\n")
      .def("get_photon_annotation", &AFS::get_photon_annotation, py::arg("n"),
           "\n:param n: The photon to take the annotation from, where photons are sorted mode by mode.\n"
           ":return: The Annotation of the given photon.\n")
      .def("inject_annotation", &AFS::inject_annotation, py::arg("annot"),
           "\n:param annot: The annotation to inject\n"
           ":return: A new state where photons are at the same position and are all annotated with ``annot``\n")
      .def_property_readonly("has_annotations", &AFS::has_annotations,
                             ":return: ``True`` if the state has any photon with annotation, ``False`` otherwise.")
      .def_property_readonly("has_polarization", &AFS::has_polarization,
                             ":return: ``True`` if the state has any photon with polarization annotation (key \"P\"), "
                             "``False`` otherwise.")
      .def("photon2mode", &AFS::photon2mode, py::arg("n"),
           "\n:param n: The photon index.\n"
           ":return: The mode of the nth photon, where photons are sorted by ascending mode number.\n")
      .def("mode2photon", &AFS::mode2photon, py::arg("mode"),
           "\n:param mode: The mode of the photon.\n"
           ":return: The index of the first photon in the given mode (when photons are ordered mode by mode), "
           "or -1 if the mode is empty.\n")
      .def("prodnfact", &AFS::prodnfact,
           ":return: The product of factorials of the photon count in each mode "
           "(``self[0]! * self[1]! * ... * self[m-1]!``)")
      .def("threshold_detection", [](const AFS& s) { return s.threshold_detection(); })
      .def(
          "threshold_detection", [](const AFS& s, int threshold) { return s.threshold_detection(threshold); },
          py::arg("threshold"),
          "\n:param threshold: Maximum number of photons per mode.\n"
          ":return: a new ``FockState`` where the photon count of mode m is min(threshold, self[m])\n");

  // The class docstring is set once every method is bound; its lines starting with >>> form a
  // doctest-style example that builds a state from its text form.
  cls.doc() =
      "\nAn annotated Fock state aims at being a general descriptor of a state: it maps annotations to photons, "
      "so that state arithmetic works with any kind of photons (annotated with a wavelength, a polarization...).\n"
      "As there is in general no way to infer how annotations translate into distinguishability, a translator "
      "to something Orbion can handle has to be written before such a state is used in a simulation.\n"
      "\n"
      ">>> from lucerna import AnnotatedFockState\n"
      ">>> state = AnnotatedFockState(\"|0, {lambda:625.2}, {lambda:625.3}>\")\n";
}
