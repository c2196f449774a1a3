// Python classes Annotation and ParsedBasicState.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "live_iterator.hpp"
#include "states/annotation.hpp"
#include "states/basic_state_parser.hpp"

#include <complex>
#include <map>
#include <string>
#include <vector>

using state_kit::c_text;

// Binds Annotation on module `m`; every string key coming from Python goes through c_text before
// it reaches an Annotation lookup or constructor.
void register_annotation(py::module_& m) {
  py::classh<Annotation> cls(m, "Annotation");
  // The Python range type over Annotation's const iterators is registered before __iter__ below
  // hands one out; keep_alive<0, 1> on __iter__ keeps the annotation alive while that range is
  // used.
  live_iterator::register_range<Annotation::const_iterator>();
  cls.def(py::init<>(), "empty annotation constructor")
      .def(py::init([](const std::string& s) { return Annotation(c_text(s)); }), py::arg("s"),
           "constructor from string")
      .def("__getitem__",
           [](const Annotation& a, const std::string& tag) -> py::object {
             const auto it = a.find(c_text(tag));
             // A missing tag gives None rather than raising KeyError; `get` below is the form that
             // takes an explicit default instead.
             if (it == a.end()) return py::none();
             // The stored value is converted to a Python object by pybind11's caster for its type.
             return py::cast(it->second);
           })
      .def("__iter__", [](const Annotation& a) { return live_iterator::range(a.begin(), a.end()); },
           py::keep_alive<0, 1>())
      .def("__str__", &Annotation::to_str)
      .def("__len__", [](const Annotation& a) { return a.size(); })
      .def("str_value", [](const Annotation& a, const std::string& tag) { return a.str_value(c_text(tag)); },
           py::arg("tag"), "give string representation of the tag value")
      .def("__eq__", [](const Annotation& a, const Annotation& b) { return a == b; }, py::is_operator())
      .def("__ne__", [](const Annotation& a, const Annotation& b) { return a != b; }, py::is_operator())
      .def("__contains__", [](const Annotation& a, const std::string& k) { return a.find(c_text(k)) != a.end(); },
           py::arg("k"), "check if element is part of annotation")
      .def("get",
           [](const Annotation& a, const std::string& k, std::complex<float> def) { return a.get(c_text(k), def); },
           py::arg("k"), py::arg("default"), "retrieve an annotation or a default value")
      // After __eq__, which would otherwise leave the class unhashable.
      .def("__hash__", &state_kit::hash_value<Annotation>);
  // The docstring's example injects one annotation into every photon of a two-mode state and shows
  // the printed result.
  cls.doc() =
      "Annotation: a mapping between string keys, the annotation names, and complex values that can be any "
      "number.\n"
      "\n"
      "Annotations are mainly used to annotate photons in annotated states.\n"
      "\n"
      ">>> import lucerna as lc\n"
      ">>> annot = lc.Annotation(\"a:0,b:1+2j\")\n"
      ">>> state = lc.FockState([1, 1])\n"
      ">>> print(state.inject_annotation(annot))\n"
      "|{a:0,b:(1,2)},{a:0,b:(1,2)}>\n";
}

// Binds ParsedBasicState, built from the text form of a state, with getters for its parsed vectors
// and two flags.
void register_parsed_basic_state(py::module_& m) {
  // Getters copy: Python may change what they return without touching the parsed state.
  py::classh<ParsedBasicState>(m, "ParsedBasicState")
      .def(py::init([](const std::string& text) { return ParsedBasicState(text.c_str()); }))
      .def("get_fs_vect", [](const ParsedBasicState& p) { return p.get_fs_vect(); })
      .def("get_noisy_modes", [](const ParsedBasicState& p) { return p.get_noisy_modes(); })
      .def("get_annotated_modes", [](const ParsedBasicState& p) { return p.get_annotated_modes(); })
      .def("is_noisy", &ParsedBasicState::is_noisy)
      .def("is_annotated", &ParsedBasicState::is_annotated);
}
