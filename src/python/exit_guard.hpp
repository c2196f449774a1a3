// The module's side of the program's end (see runtime/exit_gate.hpp): where our calls let the
// interpreter lock go, where they call Python code, and the atexit callback that closes the gate.
#pragma once

#include "bindings.hpp"
#include "runtime/exit_gate.hpp"

#include <functional>
#include <optional>
#include <string>

namespace exit_guard {

/// Lets the interpreter lock go for the scope, as py::gil_scoped_release does, unless the program
/// is ending on another thread: then the scope keeps it (what runs there is bounded). A thread that
/// would take it back once the gate is shut, or while the interpreter finalizes, parks for good.
class Released {
 public:
  Released();
  ~Released();
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

  /// Whether the thread takes the lock back when the scope ends; otherwise it parks there. Decided
  /// on the first call.
  bool will_return() noexcept;

 private:
  std::optional<exit_gate::Away> away_;  // empty while the lock is kept
  PyThreadState* state_ = nullptr;
};

/// A progress function that a run calls as `callback` unless the program is ending on another
/// thread: it then answers "stop" without running any Python code. Empty stays empty.
std::function<bool(double, const std::string&)> gated(std::function<bool(double, const std::string&)> callback);

/// At import, with the interpreter's main thread (a pthread id): the gate closes at the program's
/// end, once the atexit callbacks registered after this one have run. The closing thread lets the
/// lock go and waits a few seconds at most for the other threads that are in our calls' Python
/// code to leave them, then shuts it.
void install(unsigned long main_thread);

}  // namespace exit_guard
