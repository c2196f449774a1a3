#pragma once

// Long calls that Ctrl-C may stop. The module's SIGINT handler is armed only while the engine
// runs; outside those calls the interpreter keeps its own handler, so Ctrl-C in plain Python
// code raises KeyboardInterrupt as usual. A Ctrl-C that reached our handler is the call's to
// report, since the interpreter never saw it: by raising, by a short result, or, when the call
// did not act on it, by handing it to the interpreter as the scope closes.

#include "runtime/exit_gate.hpp"
#include "runtime/interrupt.hpp"

#include <optional>
#include <type_traits>
#include <utility>

/// What an interruptible call does when Ctrl-C came and the engine still returned normally.
enum class WhenInterrupted {
  raise,          ///< KeyboardInterrupt "Process interrupted by user."
  return_result,  ///< the result stands: sampling returns what it drew before the stop, and a
                  ///< Ctrl-C that came after its last draw reaches the program on return
};

/// Runs `engine_call` (no arguments) under an InterruptSignalHandler::Scope: the handler armed
/// for its duration, the previous handler back on exit, exceptions included. A Ctrl-C that came
/// while it ran, and only such a one, is reported. Returns the engine's result by value. Wrap the
/// engine call of a binding in it, inside any py::gil_scoped_release:
///   return interruptible_call([&] { return sampler.samples(count); }, WhenInterrupted::return_result);
template <class F>
auto interruptible_call(F&& engine_call, WhenInterrupted when = WhenInterrupted::raise) {
  using Result = std::decay_t<std::invoke_result_t<F&>>;
  const exit_gate::Call call;  // a run may call Python code
  bool heard = false;
  // Read while the scope is open: a Ctrl-C after it closed is no longer this call's. Only a call
  // that raises reads it, since the read acts on the Ctrl-C: the scope then no longer hands it on.
  const auto report = [&heard] {
    if (heard) throw KeyboardInterruptException("Process interrupted by user.");
  };
  if constexpr (std::is_void_v<Result>) {
    {
      const InterruptSignalHandler::Scope scope;
      engine_call();
      heard = when == WhenInterrupted::raise && scope.interrupted();
    }
    report();
  } else {
    std::optional<Result> result;
    {
      const InterruptSignalHandler::Scope scope;
      result.emplace(engine_call());
      heard = when == WhenInterrupted::raise && scope.interrupted();
    }
    report();
    return std::move(*result);
  }
}
