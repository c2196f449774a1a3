#include "exit_guard.hpp"

#include <chrono>
#include <utility>

namespace exit_guard {

namespace {

// Long enough for callbacks that pause or do some I/O; a program that ends waits this long only
// while another thread stays in one of them.
constexpr std::chrono::milliseconds kLongestWait{5000};

void close_and_wait() {
  exit_gate::close();
  const py::gil_scoped_release release;
  exit_gate::wait_then_shut(kLongestWait);
}

}  // namespace

Released::Released() {
  if (exit_gate::closed_here()) return;
  away_.emplace();
  state_ = PyEval_SaveThread();
}

Released::~Released() {
  if (!away_) return;
  if (!will_return()) exit_gate::park();
  PyEval_RestoreThread(state_);
}

bool Released::will_return() noexcept { return !away_ || away_->may_return(_Py_IsFinalizing() != 0); }

std::function<bool(double, const std::string&)> gated(std::function<bool(double, const std::string&)> callback) {
  if (!callback) return callback;
  return [callback = std::move(callback)](double fraction, const std::string& text) {
    // Python code may let the lock go, and this thread would then come back too late.
    if (exit_gate::closed_here()) return true;
    return callback(fraction, text);
  };
}

void install(unsigned long main_thread) {
  exit_gate::set_main_thread(main_thread);
  py::module_::import("atexit").attr("register")(py::cpp_function(&close_and_wait));
}

}  // namespace exit_guard
