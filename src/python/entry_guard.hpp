#pragma once

// The entries from the interpreter into the module, made safe for the memory running out. pybind11
// gives every class and every function the same entries, and they fail badly there:
// - tp_new (pybind11_object_new) uses the object that tp_alloc returned before checking it, and lets
//   std::bad_alloc from the block of value and holder slots out through the interpreter's type_call;
// - the dispatcher of a function lets out what it throws after its call's try block: an `__init__`
//   registers the new object and gives it its holder there, and a std::bad_alloc from either crosses
//   the interpreter's frames (std::terminate); a holder that could not be made has deleted the value
//   that the object still points to;
// - a result that cannot be converted, a float or a complex number that does not fit, is raised as
//   TypeError "Unable to convert function return value to a Python type!", from the MemoryError;
// - the interpreter's own slots for __hash__, the comparisons, __repr__ and __iter__ bind the method
//   to the object before calling it, and take a binding that fails for a missing method: TypeError
//   "unhashable type", NotImplemented (so that == compares identities), the default repr, or an
//   iteration by __getitem__. A Python subclass gets those slots again;
// - pybind11 enters a Python subclass in its cache of bases before it looks them up and makes the
//   weak reference that removes the entry with the type: a failure in between leaves an entry that
//   a type made later at the same address finds;
// - an object that __new__ made without __init__ (or whose __init__ failed) holds no value, and
//   pybind11 hands the null value on to the call, or, where it converts the object to a value (an
//   element of a list, a tuple or a dict), gives it a block of raw memory for one, which the object
//   keeps;
// - a str argument whose UTF-8 form cannot be made is taken for an argument of another type.
// The module's classes and functions get entries of their own: the object is checked as it is made;
// each function refuses an object without its value (TypeError), and so does the conversion of an
// element (`initialised`, which the module's casters call), and makes the UTF-8 form of a str
// argument first; its dispatcher is called from C++, which catches what it lets out, raises it in
// Python (std::bad_alloc as MemoryError) and leaves a half-made object empty, and raises the
// MemoryError behind a TypeError that C code raised; those four slots call their method without
// binding it, for a Python subclass too, given on its first object, where a failure to learn its
// bases leaves no entry.
// The message of a call that matches none of its overloads lists the repr of each argument, made
// whole first: 14.7 million characters for a large distribution. The module's repr slot knows when
// a repr is asked for from within a call of the module's with no Python code run since (that
// message, or a function's own): the text is then made as a message shows it (text_in_message).

#include <pybind11/pybind11.h>

#include <unordered_set>

namespace py = pybind11;

namespace entry_guard {

namespace detail {
/// `initialised` where its quick look cannot tell: a Python subclass, an object without its value.
bool initialised_by_class(PyObject* object);
}  // namespace detail

/// Whether `object` can be handed to the module's code: false, with TypeError raised ("X object is
/// not initialised: ..."), for an object of a pybind11 class, or of a Python subclass of one whatever
/// its metaclass, that holds no value. Every argument and every converted element passes here: the
/// usual objects are told apart without a call.
inline bool initialised(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  // A subclass of a pybind11 class has a metaclass derived from pybind11's.
  if (Py_TYPE(type) == &PyType_Type) return true;
  if (type->tp_dealloc == py::detail::pybind11_object_dealloc) {
    // A class that the module registered: its objects hold one value, in either layout.
    const auto* inst = reinterpret_cast<const py::detail::instance*>(object);
    if ((inst->simple_layout ? inst->simple_value_holder[0] : inst->nonsimple.values_and_holders[0]) != nullptr)
      return true;
  }
  return detail::initialised_by_class(object);
}

/// Takes note of the classes registered with pybind11 when it is made; guard(module) then guards
/// the functions of `module` and every class registered since, with its methods and properties.
/// Made before the module registers its classes and guarding after, it covers all of them, the
/// classes that are no module attribute (iterators) too.
class NewClasses {
 public:
  NewClasses();
  void guard(py::module_& module) const;

 private:
  std::unordered_set<PyTypeObject*> before_;
};

/// Whether the text that the running function of the module makes goes into a message: it is a
/// `__repr__` that the module's repr slot called from within another call of the module's, with
/// no Python code run since (pybind11's message of a call that matches none of its overloads, a
/// function's own error). Such a text is shown as ShownText shows a long one.
bool text_in_message() noexcept;

}  // namespace entry_guard
