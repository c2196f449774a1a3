// The module's side of the program's end (see runtime/exit_gate.hpp): where our calls take the
// interpreter lock back, after a section without it or in Python code that they called. Once the
// interpreter finalizes, it ends any other thread that takes the lock by unwinding it; the first
// frame of ours that the unwinding reaches parks the thread instead, so that none of our frames is
// unwound (the module's C++ personality routine is wrapped for that, in exit_guard.cpp).
#pragma once

#include "bindings.hpp"
#include "runtime/exit_gate.hpp"

#include <pybind11/functional.h>

#include <functional>
#include <memory>
#include <string>

namespace exit_guard {

/// Takes the interpreter lock back for `state`, as PyEval_RestoreThread does. When the interpreter
/// is finalizing on another thread, the thread parks for good instead (exit_gate::park, which
/// finishes the thread's exit_gate::BeforeParking work first).
void take_back(PyThreadState* state) noexcept;

/// Lets the interpreter lock go for the scope, as py::gil_scoped_release does; takes it back with
/// take_back.
class Released {
 public:
  Released() : state_(PyEval_SaveThread()) {}
  ~Released() { take_back(state_); }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  PyThreadState* state_;
};

/// A run's progress function over a Python callable: called with (fraction, text), its answer read
/// as bool (true: stop). An exception that it raises passes on. Copies share the callable. Called
/// on the thread that holds the interpreter lock, or takes it for the call; once the interpreter
/// finalizes on another thread, the thread parks there.
class PythonProgress {
 public:
  /// None: an empty progress function.
  PythonProgress() = default;
  explicit PythonProgress(const py::handle& callable);

  bool operator()(double fraction, const std::string& text) const;
  explicit operator bool() const noexcept { return callable_ != nullptr; }

 private:
  std::shared_ptr<PyObject> callable_;  // its last owner lets it go with the interpreter lock
};

/// At import, with the interpreter's main thread (a pthread id), which ends the program: once the
/// interpreter has finalized, the runs of every other thread stop.
void install(unsigned long main_thread);

}  // namespace exit_guard

namespace pybind11::detail {

/// A progress callback argument: any callable, or None for none; named as a callable of
/// (float, str) returning bool.
template <>
struct type_caster<exit_guard::PythonProgress> {
  PYBIND11_TYPE_CASTER(exit_guard::PythonProgress,
                       make_caster<std::function<bool(double, const std::string&)>>::name);

  bool load(handle src, bool convert) {
    // None only in the second, converting pass, as for any function argument.
    if (src.is_none()) return convert;
    if (!isinstance<function>(src)) return false;
    value = exit_guard::PythonProgress(src);
    return true;
  }
  // Read back as a new function, which answers what the callable answers, as a bool.
  static handle cast(const exit_guard::PythonProgress& progress, return_value_policy policy, handle parent) {
    return make_caster<std::function<bool(double, const std::string&)>>::cast(
        progress ? std::function<bool(double, const std::string&)>(progress) : nullptr, policy, parent);
  }
};

}  // namespace pybind11::detail
