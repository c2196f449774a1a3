#include "exit_guard.hpp"

#include <utility>

namespace exit_guard {

namespace {

// The last owner of a progress callable may be a simulator freed on any thread holding the lock,
// or none of them; an interpreter already gone keeps it.
void let_go(PyObject* callable) {
  if (!Py_IsInitialized()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  Py_DECREF(callable);
  PyGILState_Release(gil);
}

void close_gate() { exit_gate::close(); }

// The truth of a callback's answer read as the binding reads a bool (True, False, None, or
// anything with __bool__), asking __bool__ once: 1 or 0, -1 with the error that it raised set,
// -2 for an answer that is none of these.
int truth(PyObject* answer) {
  if (answer == Py_True) return 1;
  if (answer == Py_False || answer == Py_None) return 0;
  const PyNumberMethods* number = Py_TYPE(answer)->tp_as_number;
  if (number == nullptr || number->nb_bool == nullptr) return -2;
  return number->nb_bool(answer);
}

}  // namespace

void take_back(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // Only the interpreter's end of the thread comes through this C function: pthread_exit's
    // unwinding, which carries no C++ object (so it is caught by ellipsis). Nothing may unwind
    // through our frames, and the catch must never end (that would abort): the thread stays here.
    exit_gate::park();
  }
}

PythonProgress::PythonProgress(const py::handle& callable)
    : callable_(callable.inc_ref().ptr(), &let_go) {}

bool PythonProgress::operator()(double fraction, const std::string& text) const {
  PyGILState_STATE gil{};
  PyObject* result = nullptr;
  int stop = -1;
  // Raw calls only, so that no destructor of ours runs if the interpreter ends the thread inside.
  try {
    gil = PyGILState_Ensure();
    PyObject* const f = PyFloat_FromDouble(fraction);
    PyObject* const t = f ? PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr) : nullptr;
    if (t) result = PyObject_CallFunctionObjArgs(callable_.get(), f, t, nullptr);
    Py_XDECREF(t);
    Py_XDECREF(f);
    if (result) {
      // __bool__ is Python code, which may raise or count its calls: it is asked once.
      stop = truth(result);
      if (stop != -2) {
        Py_DECREF(result);
        result = nullptr;
      }
    }
  } catch (...) {
    exit_gate::park();  // as in take_back: only the interpreter ending the thread comes here
  }
  struct Release {
    PyGILState_STATE gil;
    ~Release() { PyGILState_Release(gil); }
  } const release{gil};
  if (stop >= 0) return stop == 1;
  if (stop == -1) throw py::error_already_set();
  // An answer without a truth, none asked: the binding's own cast error.
  return py::reinterpret_steal<py::object>(result).cast<bool>();
}

void install(unsigned long main_thread) {
  exit_gate::set_main_thread(main_thread);
  // Run once the interpreter has finalized: the threads it did not end are ours to stop.
  Py_AtExit(&close_gate);
}

}  // namespace exit_guard
