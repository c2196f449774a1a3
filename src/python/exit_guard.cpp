#include "exit_guard.hpp"

#include <unwind.h>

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
  // Where the interpreter ends the thread instead, the thread parks as the unwinding reaches our
  // frames (see the personality routine below).
  PyEval_RestoreThread(state);
}

PythonProgress::PythonProgress(const py::handle& callable)
    : callable_(callable.inc_ref().ptr(), &let_go) {}

bool PythonProgress::operator()(double fraction, const std::string& text) const {
  // Where the interpreter ends the thread in these calls, it parks as take_back's does.
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* result = nullptr;
  int stop = -1;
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

// The module is linked with its C++ personality routine wrapped (-Wl,--wrap=__gxx_personality_v0):
// the unwinder calls this for each frame of ours that has cleanups or handlers, before running them.
extern "C" _Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                         _Unwind_Exception_Class exception_class,
                                                         _Unwind_Exception* exception, _Unwind_Context* context);

extern "C" _Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                         _Unwind_Exception_Class exception_class,
                                                         _Unwind_Exception* exception, _Unwind_Context* context) {
  // As it finalizes, the interpreter ends any other thread that takes its lock back, wherever that
  // is: in Python code that a frame of ours called, pybind11's conversions of arguments included.
  // Its unwinding would run the cleanups of our frames, which let Python objects go without the
  // lock while the interpreter tears them down. The first frame of ours that it reaches parks the
  // thread instead, before anything of ours is unwound.
  if ((actions & _UA_FORCE_UNWIND) && _Py_IsFinalizing()) exit_gate::park();
  return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}
