#include "entry_guard.hpp"

#include <array>
#include <stdexcept>
#include <vector>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace pyd = py::detail;

namespace entry_guard {
namespace {

/// The names that the slots look up, interned, as the type's method cache wants them.
struct Names {
  PyObject* new_ = nullptr;
  PyObject* init = nullptr;
  PyObject* hash = nullptr;
  PyObject* repr = nullptr;
  PyObject* iter = nullptr;
  PyObject* setstate = nullptr;
  std::array<PyObject*, 6> compare{};  // indexed by Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE
};

Names names;

void make_names() {
  if (names.new_ != nullptr) return;
  auto intern = [](const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;  // kept for the life of the process, as the interpreter keeps interned names
  };
  Names made;
  made.init = intern("__init__");
  made.hash = intern("__hash__");
  made.repr = intern("__repr__");
  made.iter = intern("__iter__");
  made.setstate = intern("__setstate__");
  const char* compare[] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
  for (int op = 0; op < 6; ++op) made.compare[op] = intern(compare[op]);
  made.new_ = intern("__new__");
  names = made;
}

/// The dispatcher of this module's copy of pybind11, which every function of the module runs.
struct Dispatcher : py::cpp_function {
  using Function = PyObject* (*)(PyObject*, PyObject*, PyObject*);
  static constexpr Function function = &cpp_function::dispatcher;
};

/// A function as PyMethodDef holds it: through void (*)(), the type that stands for any function,
/// since the dispatcher takes the keywords too.
PyCFunction as_method(Dispatcher::Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

/// The exception being handled, raised in Python as pybind11 raises it (std::bad_alloc as
/// MemoryError). The end of a thread (pthread_exit) unwinds on, as it does through pybind11's own
/// dispatcher; the interpreter's end of one parks it before it gets here (see exit_guard.cpp).
void raise_current_exception() {
  try {
    throw;
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    try {
      pyd::try_translate_exceptions();
    } catch (...) {
      PyErr_NoMemory();  // only the translation's own allocations throw here
    }
  }
}

/// pybind11 raises TypeError from the MemoryError for a result that the memory left could not hold,
/// or for arguments whose conversion ran out of memory: the MemoryError is raised instead. Only where
/// C code raised the TypeError (it has no traceback yet): one that Python code raised, a callback's
/// own, passes as it is.
void raise_memory_error_behind_type_error() {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* cause = value != nullptr ? PyException_GetCause(value) : nullptr;
  if (cause != nullptr && traceback == nullptr && PyErr_GivenExceptionMatches(cause, PyExc_MemoryError)) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    Py_INCREF(Py_TYPE(cause));
    PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(cause)), cause, PyException_GetTraceback(cause));
    return;
  }
  Py_XDECREF(cause);
  PyErr_Restore(type, value, traceback);
}

// ---- arguments ----

/// pybind11's base of every class that it makes, and so of the Python subclasses of those, whose
/// metaclass may be one derived from pybind11's. A class that pybind11's metaclass made without that
/// base has objects of another layout.
PyTypeObject* instance_base = nullptr;

/// Whether an object of a pybind11 class holds its value: `T.__new__(T)` makes one that does not,
/// and so does an `__init__` that failed. pybind11 would hand its null value on to the call.
bool has_value(PyObject* self) {
  auto* inst = reinterpret_cast<pyd::instance*>(self);
  if (inst->simple_layout) return inst->simple_value_holder[0] != nullptr;
  for (const auto& v_h : pyd::values_and_holders(inst))
    if (!v_h) return false;
  return true;
}

[[gnu::cold]] bool raise_not_initialised(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject* name = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;  // pybind11 makes heap types
  if (type->tp_init != pyd::pybind11_object_init)
    PyErr_Format(PyExc_TypeError, "%U object is not initialised: call %U.__init__ first", name, name);
  else  // a class without a constructor
    PyErr_Format(PyExc_TypeError, "%U object is not initialised: only the module makes %U objects", name, name);
  return false;
}

/// A str's UTF-8 form, made now: pybind11's conversion of a str reads a failure to make it as an
/// argument of another type ("incompatible function arguments").
bool has_utf8(PyObject* text) {
  if (PyUnicode_IS_READY(text) && PyUnicode_IS_ASCII(text)) return true;  // the text is its own UTF-8 form
  if (PyUnicode_AsUTF8AndSize(text, nullptr) != nullptr) return true;
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  PyErr_Clear();  // a text without a UTF-8 form (a lone surrogate): refused as before
  return true;
}

bool argument_ready(PyObject* arg) {
  if (PyType_FastSubclass(Py_TYPE(arg), Py_TPFLAGS_UNICODE_SUBCLASS)) return has_utf8(arg);
  return initialised(arg);
}

/// Whether the arguments from `first` on, keywords too, can go to the dispatcher; if not, the
/// TypeError or MemoryError is raised.
bool arguments_ready(PyObject* args, PyObject* kwargs, Py_ssize_t first) {
  for (Py_ssize_t i = first, n = PyTuple_GET_SIZE(args); i < n; ++i)
    if (!argument_ready(PyTuple_GET_ITEM(args, i))) return false;
  if (kwargs == nullptr) return true;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value))
    if (!argument_ready(value)) return false;
  return true;
}

}  // namespace

bool detail::initialised_by_class(PyObject* object) {
  return !PyType_IsSubtype(Py_TYPE(object), instance_base) || has_value(object) || raise_not_initialised(object);
}

namespace {

// ---- functions ----

/// A call of the module's functions on this thread, while it runs: the Python frame it was called
/// from, and whether it makes the repr of an argument of another call for its message.
struct Call {
  PyFrameObject* frame;
  bool text_in_message;
  const Call* outer;
};

struct Calls {
  const Call* innermost = nullptr;
  bool next_text_in_message = false;  // set by the repr slot for the call it makes
};

// One thread-local, looked up once per call: every call goes through here.
thread_local Calls calls;

class Entered {
 public:
  Entered() noexcept : calls_(calls), call_{PyEval_GetFrame(), calls_.next_text_in_message, calls_.innermost} {
    calls_.innermost = &call_;
    calls_.next_text_in_message = false;
  }
  ~Entered() { calls_.innermost = call_.outer; }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  Calls& calls_;
  Call call_;
};

PyObject* guarded_call(PyObject* record, PyObject* args, PyObject* kwargs) {
  const Entered entered;
  PyObject* result = nullptr;
  try {
    if (!arguments_ready(args, kwargs, 0)) return nullptr;
    result = Dispatcher::function(record, args, kwargs);
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
  if (result == nullptr) raise_memory_error_behind_type_error();
  return result;
}

/// The object that an `__init__` call is to make a value for: its first argument, when that is an
/// object of the module's classes with nothing in it yet; else null (a call on an object made
/// already makes nothing).
PyObject* checked_new(PyTypeObject* type, PyObject*, PyObject*);

pyd::instance* new_object(PyObject* args) {
  if (PyTuple_GET_SIZE(args) == 0) return nullptr;
  PyObject* self = PyTuple_GET_ITEM(args, 0);
  if (Py_TYPE(self)->tp_new != checked_new) return nullptr;  // not an object of the module's classes
  auto* inst = reinterpret_cast<pyd::instance*>(self);
  if (inst->simple_layout)  // the usual object, looked at without looking its class up
    return inst->simple_value_holder[0] == nullptr && !inst->simple_instance_registered &&
                   !inst->simple_holder_constructed
               ? inst
               : nullptr;
  for (const auto& v_h : pyd::values_and_holders(inst))
    if (v_h || v_h.instance_registered() || v_h.holder_constructed()) return nullptr;
  return inst;
}

/// After an `__init__` whose dispatcher let an exception out: it came from the steps that follow the
/// call, the object's registration and then its holder (or from the message of a refused call, which
/// made no value). A value whose registration failed is whole and owned by nothing: it is given its
/// holder, and destroyed with it. A value whose holder could not be made was deleted by that holder
/// as it failed: it is unregistered and forgotten.
void empty_after_escape(pyd::instance* inst) noexcept {
  for (auto& v_h : pyd::values_and_holders(inst)) {
    if (!v_h || v_h.holder_constructed()) continue;
    if (v_h.instance_registered()) {
      pyd::deregister_instance(inst, v_h.value_ptr(), v_h.type);
      v_h.set_instance_registered(false);
      v_h.value_ptr() = nullptr;
      continue;
    }
    v_h.set_instance_registered(true);  // keeps init_instance from registering it
    try {
      v_h.type->init_instance(inst, nullptr);
    } catch (...) {
      v_h.value_ptr() = nullptr;  // the holder deleted it as it failed
    }
    v_h.set_instance_registered(false);
    if (v_h.holder_constructed()) v_h.type->dealloc(v_h);
  }
}

/// After an `__init__` that failed within its call: a value made and still unregistered, without
/// its holder, came in a holder of its own (a factory's std::unique_ptr or std::shared_ptr), which
/// deleted it when the registration failed.
void forget_deleted_values(pyd::instance* inst) noexcept {
  for (auto& v_h : pyd::values_and_holders(inst))
    if (v_h && !v_h.holder_constructed() && !v_h.instance_registered()) v_h.value_ptr() = nullptr;
}

PyObject* guarded_init(PyObject* record, PyObject* args, PyObject* kwargs) {
  const Entered entered;
  pyd::instance* made = new_object(args);
  PyObject* result = nullptr;
  try {
    if (!arguments_ready(args, kwargs, 1)) return nullptr;  // the first is the object to make
    result = Dispatcher::function(record, args, kwargs);
  } catch (...) {
    if (made != nullptr) empty_after_escape(made);
    raise_current_exception();
    return nullptr;
  }
  if (result == nullptr) {
    if (made != nullptr) forget_deleted_values(made);
    raise_memory_error_behind_type_error();
  }
  return result;
}

/// Has `function` call the dispatcher through `entry`, when it is a function of this module.
void guard_function(PyObject* function, Dispatcher::Function entry) {
  if (function == nullptr || !PyCFunction_Check(function)) return;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
  if (def->ml_meth == as_method(Dispatcher::function)) def->ml_meth = as_method(entry);
}

/// Guards the functions that `attribute` of a class or of the module is or holds: a function, a
/// method, a static method or a property's accessors (functions or methods themselves).
void guard_functions_in(PyObject* attribute, Dispatcher::Function entry) {
  if (PyInstanceMethod_Check(attribute)) return guard_function(PyInstanceMethod_GET_FUNCTION(attribute), entry);
  if (PyObject_TypeCheck(attribute, &PyStaticMethod_Type) || PyObject_TypeCheck(attribute, &PyClassMethod_Type) ||
      PyObject_TypeCheck(attribute, &PyProperty_Type)) {
    for (const char* name : {"__func__", "fget", "fset", "fdel"}) {
      if (!PyObject_HasAttrString(attribute, name)) continue;
      const auto function = py::reinterpret_steal<py::object>(PyObject_GetAttrString(attribute, name));
      if (!function) throw py::error_already_set();
      guard_functions_in(function.ptr(), entry);
    }
    return;
  }
  guard_function(attribute, entry);
}

void guard_functions_of(PyObject* dict) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // pybind11 makes an enum's value in __setstate__ (copy and pickle), as in a constructor.
    const bool init = PyUnicode_Check(key) && (PyUnicode_Compare(key, names.init) == 0 ||
                                               PyUnicode_Compare(key, names.setstate) == 0);
    guard_functions_in(value, init ? guarded_init : guarded_call);
  }
}

// ---- hash, comparisons, repr and iter ----

/// Calls `method`, which a slot found on the class of `self`, on `self` (and `other`) as that slot
/// calls it, but without binding it first: an instance method's function or a method descriptor
/// with `self` first, a descriptor bound to `self`, anything else on `other` alone.
PyObject* call_unbound(PyObject* method, PyObject* self, PyObject* other = nullptr) {
  PyObject* args[] = {self, other};
  const std::size_t n = other != nullptr ? 2 : 1;
  if (PyInstanceMethod_Check(method))
    return PyObject_Vectorcall(PyInstanceMethod_GET_FUNCTION(method), args, n, nullptr);
  if (PyType_HasFeature(Py_TYPE(method), Py_TPFLAGS_METHOD_DESCRIPTOR))
    return PyObject_Vectorcall(method, args, n, nullptr);
  const descrgetfunc get = Py_TYPE(method)->tp_descr_get;
  if (get == nullptr) return PyObject_Vectorcall(method, args + 1, n - 1, nullptr);
  const auto bound = py::reinterpret_steal<py::object>(get(method, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
  if (!bound) return nullptr;
  return PyObject_Vectorcall(bound.ptr(), args + 1, n - 1, nullptr);
}

Py_hash_t checked_hash(PyObject* self) {
  PyObject* hash = _PyType_Lookup(Py_TYPE(self), names.hash);
  if (hash == nullptr || hash == Py_None) return PyObject_HashNotImplemented(self);
  const auto result = py::reinterpret_steal<py::object>(call_unbound(hash, self));
  if (!result) return -1;
  if (!PyLong_Check(result.ptr())) {
    PyErr_SetString(PyExc_TypeError, "__hash__ method should return an integer");
    return -1;
  }
  // As the interpreter reads a __hash__ result: a value beyond Py_hash_t is hashed as an int.
  Py_hash_t h = PyLong_AsSsize_t(result.ptr());
  if (h == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    h = PyLong_Type.tp_hash(result.ptr());
  }
  return h == -1 ? -2 : h;  // -1 means an error
}

PyObject* checked_richcompare(PyObject* self, PyObject* other, int op) {
  PyObject* compare = _PyType_Lookup(Py_TYPE(self), names.compare[op]);
  if (compare == nullptr) Py_RETURN_NOTIMPLEMENTED;
  return call_unbound(compare, self, other);
}

PyObject* checked_repr(PyObject* self) {
  PyObject* repr = _PyType_Lookup(Py_TYPE(self), names.repr);
  if (repr == nullptr) return PyBaseObject_Type.tp_repr(self);
  // Asked for from the frame that a running call of the module's was called from: by that call's
  // C++ (pybind11's dispatcher listing the arguments of a call that matched nothing, a function's
  // error), not by Python code, which runs in frames of its own.
  Calls& of_thread = calls;
  const bool outer = of_thread.next_text_in_message;
  of_thread.next_text_in_message = of_thread.innermost != nullptr && of_thread.innermost->frame == PyEval_GetFrame();
  PyObject* result = call_unbound(repr, self);
  of_thread.next_text_in_message = outer;
  return result;
}

// The interpreter's own slot falls back to __getitem__ where binding __iter__ failed.
PyObject* checked_iter(PyObject* self) {
  PyObject* iter = _PyType_Lookup(Py_TYPE(self), names.iter);
  if (iter == nullptr || iter == Py_None) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return call_unbound(iter, self);
}

/// Whether the attribute `name` of `type` is a function of this module.
bool has_function(PyTypeObject* type, PyObject* name) {
  PyObject* attribute = _PyType_Lookup(type, name);
  if (attribute == nullptr || !PyInstanceMethod_Check(attribute)) return false;
  PyObject* function = PyInstanceMethod_GET_FUNCTION(attribute);
  if (!PyCFunction_Check(function)) return false;
  const PyCFunction method = PyCFunction_GET_FUNCTION(function);
  return method == as_method(guarded_call) || method == as_method(guarded_init);
}

/// Gives `type` the slots above where it would call a function of this module, which is guarded
/// already.
void guard_slots(PyTypeObject* type) {
  if (has_function(type, names.hash)) type->tp_hash = checked_hash;
  if (has_function(type, names.repr)) type->tp_repr = checked_repr;
  if (has_function(type, names.iter)) type->tp_iter = checked_iter;
  for (PyObject* name : names.compare)
    if (has_function(type, name)) type->tp_richcompare = checked_richcompare;
  PyType_Modified(type);
}

// ---- making an object ----

/// Whether pybind11 holds the bases of `type` in its cache.
bool bases_known(PyTypeObject* type) {
  return pyd::with_internals(
      [type](pyd::internals& internals) { return internals.registered_types_py.count(type) != 0; });
}

/// Has pybind11 find the pybind11 bases of `type`, a Python subclass, and gives the subclass the
/// module's slots, since the interpreter gave it its own. pybind11 enters the subclass in its cache
/// before it finds the bases and makes the weak reference that removes the entry with the type: a
/// failure removes the entry here, else a type made later at the same address would find it.
bool learn_subclass(PyTypeObject* type) {
  try {
    (void)pyd::all_type_info(type);
  } catch (...) {
    pyd::with_internals([type](pyd::internals& internals) { internals.registered_types_py.erase(type); });
    raise_current_exception();
    return false;
  }
  guard_slots(type);
  return true;
}

PyObject* checked_new(PyTypeObject* type, PyObject*, PyObject*) {
  // A Python subclass is learnt on its first object: its bases looked up before the object is made,
  // the deallocation of a failed one finds them without allocating. (pybind11 registered the
  // module's own classes with theirs.)
  if (type->tp_dealloc != pyd::pybind11_object_dealloc && !bases_known(type) && !learn_subclass(type)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* inst = reinterpret_cast<pyd::instance*>(self);
  try {
    inst->allocate_layout();  // allocates the slots of a holder too large to sit inline
  } catch (...) {
    // Deallocated as an object whose one inline slot is empty: tp_alloc zeroed it.
    inst->simple_layout = true;
    Py_DECREF(self);
    raise_current_exception();
    return nullptr;
  }
  return self;
}

/// Gives a class of the module the slots above, and the entry that makes its objects.
void guard_class(PyTypeObject* type, PyMethodDef* new_wrapper) {
  guard_slots(type);
  if (type->tp_new == pyd::pybind11_object_new) {
    // The class's __new__ would be the base's, which calls the base's tp_new: bound to the class
    // as PyType_Ready binds it, the interpreter's own wrapper checks its argument and calls this one.
    const auto new_method = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(new_wrapper, reinterpret_cast<PyObject*>(type), nullptr));
    if (!new_method || PyDict_SetItem(type->tp_dict, names.new_, new_method.ptr()) != 0) throw py::error_already_set();
    type->tp_new = checked_new;
    PyType_Modified(type);
  }
}

}  // namespace

bool text_in_message() noexcept { return calls.innermost != nullptr && calls.innermost->text_in_message; }

NewClasses::NewClasses() {
  pyd::with_internals([&](pyd::internals& internals) {
    instance_base = reinterpret_cast<PyTypeObject*>(internals.instance_base);
    for (const auto& entry : internals.registered_types_py) before_.insert(entry.first);
  });
}

void NewClasses::guard(py::module_& module) const {
  make_names();
  std::vector<PyTypeObject*> classes;
  PyTypeObject* base = nullptr;
  pyd::with_internals([&](pyd::internals& internals) {
    base = reinterpret_cast<PyTypeObject*>(internals.instance_base);
    for (const auto& [type, infos] : internals.registered_types_py)
      if (!before_.count(type) && infos.size() == 1 && infos.front()->type == type) classes.push_back(type);
  });
  // pybind11's base class has a tp_new of its own, so PyType_Ready gave it the interpreter's
  // __new__ wrapper, bound to it.
  PyObject* base_new = PyDict_GetItemWithError(base->tp_dict, names.new_);
  if (base_new == nullptr || !PyCFunction_Check(base_new) ||
      PyCFunction_GET_SELF(base_new) != reinterpret_cast<PyObject*>(base)) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw std::runtime_error("pybind11's base class has no __new__ of its own");
  }
  PyMethodDef* new_wrapper = reinterpret_cast<PyCFunctionObject*>(base_new)->m_ml;
  for (PyTypeObject* type : classes) guard_functions_of(type->tp_dict);
  for (PyTypeObject* type : classes) guard_class(type, new_wrapper);
  guard_functions_of(PyModule_GetDict(module.ptr()));
}

}  // namespace entry_guard
