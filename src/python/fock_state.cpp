// Python classes ModeIterator and FockState.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "runtime/combinatorics.hpp"
#include "state_arithmetic.hpp"
#include "states/annotated_fock_state.hpp"
#include "states/annotation.hpp"
#include "states/basic_state_parser.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Registers the Python iterator type over the modes of a FockState. It has to be registered before
// FockState's `__iter__` returns a `mode_iterator`, because pybind11 can only convert a type that
// is already registered.
void register_mode_iterator(py::module_& m) {
  py::classh<mode_iterator>(m, "ModeIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](mode_iterator& it) {
        // `done()` is checked before `next()`, so the end of the modes raises Python's
        // StopIteration instead of reading past the last mode. `__iter__` returns the iterator
        // itself, so a `for` loop can use it directly.
        if (it.done()) throw py::stop_iteration();
        return it.next();
      });
}

// Every photon of `s` annotated with `annot`.
AnnotatedFockState with_annotation(const FockState& s, const Annotation& annot) {
  // The annotated state is built as a copy holding the photon positions of `s`, so `s` itself is
  // left unchanged. The annotation goes onto the copy, which is returned by value.
  AnnotatedFockState annotated(s);
  annotated.inject_annotation(annot);
  return annotated;
}

// Every photon of `s` with the noise tag `tag`.
NoisyFockState with_tag(const FockState& s, std::uint8_t tag) {
  // The tag vector holds one entry per photon, `s.n()` of them, all equal to `tag`. For example,
  // |1,0,2> gives three entries. The state's own photon count is passed as the size, so the
  // vector's length matches the photons being tagged.
  return NoisyFockState(s, std::vector<unsigned char>(static_cast<std::size_t>(s.n()), tag), true);
}

}  // namespace

// Mode iteration is registered first, so that `__iter__` below can return a `mode_iterator` to
// Python.
void register_fock_state(py::module_& m) {
  using namespace state_kit;
  using namespace state_arithmetic;
  using AFS = AnnotatedFockState;
  register_mode_iterator(m);

  // The class object is kept in `cls`, so its docstring can be set after the long chain of
  // definitions ends.
  py::classh<FockState> cls(m, "FockState");
  // pybind11 tries same-named overloads, such as `__mul__`, `__add__`, `merge` and `set_slice`, in
  // the order they are defined here. When the other operand is a NoisyFockState or an
  // AnnotatedFockState, the FockState is first converted to that type, so the result takes the
  // other operand's type. Scalar products go through `times` and `times_left`, and real or integer
  // factors are widened to an `amplitude_t` with a zero imaginary part. `__imul__` returns the
  // receiver by reference, so Python's `*=` keeps the same object. `clear_annotations` likewise
  // hands back the receiver itself.
  cls.def(py::init<>(), "empty fockstate")
      .def(py::init([](int modes) { return FockState(modes); }), "vacuum state constructor, 0 photons")
      .def(py::init([](const FockState& fs) { return FockState(fs); }), py::arg("fs"),
           "constructor from existing fockstate (FockState class)")
      .def(py::init([](const std::vector<int>& code) { return FockState(code); }), py::arg("code"),
           "constructor from existing fockstate vector (vector of modes)")
      .def(py::init([](const ParsedBasicState& parsed) { return fock_state_from_parsed(parsed); }),
           py::arg("parsed_bs"), "constructor from parsed basic state")
      .def(py::init([](const std::string& text) { return fock_state_from_text(text.c_str()); }), py::arg("str"),
           "constructor from string representation")
      .def("__len__", &FockState::m)
      .def_property_readonly("m", &FockState::m, ":return: The number of modes")
      .def_property_readonly("n", &FockState::n, ":return: The number of photons")
      .def("__str__", [](const FockState& s) { return state_text(s, "FockState"); })
      .def("__repr__", [](const FockState& s) { return state_text(s, "FockState"); })
      .def("__iter__", [](const FockState& s) { return mode_iterator(s); }, py::keep_alive<0, 1>())
      .def("__hash__", &hash_value<FockState>)
      .def("__copy__", &copy_value<FockState>)
      .def("__deepcopy__", &deep_copy_value<FockState>)
      .def("__eq__", [](const FockState& a, const FockState& b) { return a == b; }, py::is_operator())
      .def("__ne__", [](const FockState& a, const FockState& b) { return !(a == b); }, py::is_operator())
      .def("__mul__", [](const FockState& a, const FockState& b) { return a * b; }, py::is_operator())
      .def("__mul__", [](const FockState& a, const NoisyFockState& b) { return NoisyFockState(a) * b; },
           py::is_operator())
      .def("__mul__", [](const FockState& a, const AFS& b) { return AFS(a) * b; }, py::is_operator())
      .def("__mul__", [](const FockState& s, amplitude_t c) { return times(s, c); }, py::is_operator())
      .def("__rmul__", [](const FockState& s, amplitude_t c) { return times_left(s, c); }, py::is_operator())
      .def("__mul__", [](const FockState& s, double x) { return times(s, amplitude_t(x, 0)); }, py::is_operator())
      .def("__rmul__", [](const FockState& s, double x) { return times_left(s, amplitude_t(x, 0)); }, py::is_operator())
      .def("__mul__", [](const FockState& s, int k) { return times(s, amplitude_t(k, 0)); }, py::is_operator())
      .def("__rmul__", [](const FockState& s, int k) { return times_left(s, amplitude_t(k, 0)); }, py::is_operator())
      .def(
          "__imul__", [](FockState& a, const FockState& b) -> FockState& { return a *= b; }, py::is_operator(),
          py::return_value_policy::reference)
      .def("__add__", &plus<FockState, FockState>, py::is_operator())
      .def("__add__", &plus<FockState, NoisyFockState>, py::is_operator())
      .def("__add__", &plus<FockState, AFS>, py::is_operator())
      .def("__sub__", &minus<FockState, FockState>, py::is_operator())
      .def("__sub__", &minus<FockState, NoisyFockState>, py::is_operator())
      .def("__sub__", &minus<FockState, AFS>, py::is_operator())
      .def("__neg__", &negated<FockState>, py::is_operator())
      .def("__pow__", [](const FockState& s, unsigned k) { return s.pow(k); })
      .def("merge", [](const FockState& a, const FockState& b) { return a.merge(b); }, doc_merge)
      .def("merge", [](const FockState& a, const NoisyFockState& b) { return NoisyFockState(a).merge(b); })
      .def("merge", [](const FockState& a, const AFS& b) { return AFS(a).merge(b); })
      .def("__getitem__", [](const FockState& s, int mk) { return s[mk]; }, py::arg("mk"))
      .def("__getitem__",
           [](const FockState& s, const py::slice& sl) {
             // `slice_bounds` resolves the Python slice, with its negative or omitted bounds,
             // against the `m` modes of the state. The resolved start, stop and step are then
             // handed to `FockState::slice`, which builds a new state.
             const SliceBounds b = slice_bounds(sl, s.m());
             return s.slice(b.start, b.stop, b.step);
           })
      .def("set_slice", [](const FockState& s, const py::slice& sl, const NoisyFockState& other) {
        // The slice is resolved against the modes of `s` by `set_slice_bounds`, and only its start
        // and stop are used. `s` is converted to a NoisyFockState before the modes are replaced,
        // so the result is a NoisyFockState and `s` stays as it was.
        const SliceBounds b = set_slice_bounds(sl, s.m());
        return NoisyFockState(s).set_slice(other, b.start, b.stop);
      })
      .def("set_slice",
           [](const FockState& s, const py::slice& sl, const AFS& other) {
             // Same as the noisy overload, but `s` is converted to an AnnotatedFockState, so the
             // returned state carries `other`'s annotations on the replaced modes.
             const SliceBounds b = set_slice_bounds(sl, s.m());
             return AFS(s).set_slice(other, b.start, b.stop);
           })
      .def("set_slice",
           [](const FockState& s, const py::slice& sl, const FockState& other) {
             // Both states are plain FockStates here, so no conversion happens and
             // `FockState::set_slice` returns the new state directly.
             const SliceBounds b = set_slice_bounds(sl, s.m());
             return s.set_slice(other, b.start, b.stop);
           })
      .def(
          "set_slice",
          [](const FockState& s, const FockState& other, int start, int end) { return s.set_slice(other, start, end); },
          doc_set_slice)
      .def("set_slice", [](const FockState& s, const NoisyFockState& other, int start, int end) {
        // This overload takes explicit integer bounds, so `start` and `end` reach `set_slice`
        // unchanged, without going through slice resolution.
        return NoisyFockState(s).set_slice(other, start, end);
      })
      .def("set_slice",
           [](const FockState& s, const AFS& other, int start, int end) { return AFS(s).set_slice(other, start, end); })
      .def("slice", [](const FockState& s, int start, int end, int step) { return s.slice(start, end, step); })
      .def(
          "remove_modes",
          [](const FockState& s, const std::vector<unsigned char>& modes) { return s.remove_modes(modes); },
          py::arg("modes"),
          "\n:param modes: The list of modes to remove.\n"
          ":return: A new state with only the modes that are not in ``modes``\n")
      .def("photon2mode", &FockState::photon2mode, py::arg("n"),
           "\n:param n: The photon index.\n"
           ":return: The mode of the nth photon, where photons are sorted by ascending mode number.\n")
      .def("mode2photon", &FockState::mode2photon, py::arg("mode"),
           "\n:param mode: The mode of the photon.\n"
           ":return: The index of the first photon in the given mode (when photons are ordered mode by mode), "
           "or -1 if the mode is empty.\n")
      .def("prodnfact", &FockState::prodnfact,
           ":return: The product of factorials of the photon count in each mode "
           "(``self[0]! * self[1]! * ... * self[m-1]!``)")
      // A perfect state has nothing to clear: the receiver itself comes back.
      .def(
          "clear_annotations", [](FockState& s) -> FockState& { return s; }, py::return_value_policy::reference,
          ":return: The underlying ``FockState`` containing only the photon positions")
      .def(
          "get_mode_annotations", [](const FockState&, int) {}, py::arg("m"),
          "\n:param m: The mode to get the annotations from.\n"
          ":return: A list of all annotations on this mode, with repetition if more than one photon share the "
          "same annotation.\n")
      .def(
          "get_photon_annotation", [](const FockState&, int) {}, py::arg("n"),
          "\n:param n: The photon to take the annotation from, where photons are sorted mode by mode.\n"
          ":return: The Annotation of the given photon.\n")
      .def_property_readonly(
          "has_annotations", [](const FockState&) { return false; },
          ":return: ``True`` if the state has any photon with annotation, ``False`` otherwise.")
      .def_property_readonly(
          "has_polarization", [](const FockState&) { return false; },
          ":return: ``True`` if the state has any photon with polarization annotation (key \"P\"), ``False`` "
          "otherwise.")
      .def("inject_annotation", &with_tag, py::arg("tag"),
           "\n:param tag: The noise tag to inject in this state\n"
           ":return: A NoisyFockState where photons are at the same position than in `self`, all with the "
           "specified noise tag.\n")
      .def("inject_annotation", &with_annotation, py::arg("annot"),
           "\n:param annot: The annotation to inject\n"
           ":return: A new state where photons are at the same position and are all annotated with ``annot``\n")
      .def(
          "partition",
          [](const FockState& s, const std::vector<int>& vector) { return Utils::partition(s, vector); },
          py::arg("vector"))
      .def("threshold_detection", [](const FockState& s) { return s.threshold_detection(); })
      .def(
          "threshold_detection", [](const FockState& s, int threshold) { return s.threshold_detection(threshold); },
          py::arg("threshold"),
          "\n:param threshold: Maximum number of photons per mode.\n"
          ":return: a new ``FockState`` where the photon count of mode m is min(threshold, self[m])\n");

  // The class docstring is set only after all methods are defined, on the `cls` object kept for
  // this. Its example shows that the photon count `n` is the sum of the mode occupations: [1, 2,
  // 3] gives 6.
  cls.doc() =
      "\nA FockState is an immutable container representing the positions of n indistinguishable photons in "
      "m modes.\n"
      "\n"
      ">>> from lucerna import FockState\n"
      ">>> fs = FockState([1, 2, 3])  # 1 photon in the first mode, 2 in the second mode, and 3 in the last mode\n"
      ">>> print(f\"{fs} containing {fs.n} photons\")\n"
      "|1,2,3> containing 6 photons\n";
}
