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
  bool read = false;
  bool stop = false;
  // Raw calls only, so that no destructor of ours runs if the interpreter ends the thread inside.
  try {
    gil = PyGILState_Ensure();
    PyObject* const f = PyFloat_FromDouble(fraction);
    PyObject* const t = f ? PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr) : nullptr;
    if (t) result = PyObject_CallFunctionObjArgs(callable_.get(), f, t, nullptr);
    Py_XDECREF(t);
    Py_XDECREF(f);
    if (result) {
      py::detail::make_caster<bool> answer;
      read = answer.load(result, true);
      if (read) {
        stop = static_cast<bool>(answer);
        Py_DECREF(result);
      }
    }
  } catch (...) {
    exit_gate::park();  // as in take_back: only the interpreter ending the thread comes here
  }
  struct Release {
    PyGILState_STATE gil;
    ~Release() { PyGILState_Release(gil); }
  } const release{gil};
  if (read) return stop;
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result).cast<bool>();  // refused: the binding's own cast error
}

void install(unsigned long main_thread) {
  exit_gate::set_main_thread(main_thread);
  // Run once the interpreter has finalized: the threads it did not end are ours to stop.
  Py_AtExit(&close_gate);
}

}  // namespace exit_guard
