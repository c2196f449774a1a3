#pragma once

// Long calls that Ctrl-C may stop. The module's SIGINT handler is armed only while the engine
// runs; outside those calls the interpreter keeps its own handler, so Ctrl-C in plain Python
// code raises KeyboardInterrupt as usual. A Ctrl-C that reached our handler is the call's to
// report, since the interpreter never saw it: by raising, by a short result, or, when it changed
// nothing, by handing it to the interpreter as the scope closes.

#include "runtime/interrupt.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace interruptible_detail {

/// Runs `engine_call` under an InterruptSignalHandler::Scope, then `look(scope, result)` (`look(scope)`
/// for a void call) while the scope is still open: a Ctrl-C after it closed is no longer the call's.
/// Returns the engine's result by value; `look` tells whether to raise.
template <class F, class Look>
auto in_scope(F&& engine_call, Look&& look) {
  using Result = std::decay_t<std::invoke_result_t<F&>>;
  bool heard = false;
  const auto report = [&heard] {
    if (heard) throw KeyboardInterruptException("Process interrupted by user.");
  };
  if constexpr (std::is_void_v<Result>) {
    {
      InterruptSignalHandler::Scope scope;
      engine_call();
      heard = look(scope);
    }
    report();
  } else {
    std::optional<Result> result;
    {
      InterruptSignalHandler::Scope scope;
      result.emplace(engine_call());
      heard = look(scope, *result);
    }
    report();
    return std::move(*result);
  }
}

}  // namespace interruptible_detail

/// Runs `engine_call` (no arguments) under an InterruptSignalHandler::Scope: the handler armed
/// for its duration, the previous handler back on exit, exceptions included. A Ctrl-C that came
/// while it ran, and only such a one, raises KeyboardInterrupt "Process interrupted by user.".
/// Returns the engine's result by value. Wrap the engine call of a binding in it, inside any
/// section without the interpreter lock:
///   return interruptible_call([&] { return optimizer.optimize(); });
template <class F>
auto interruptible_call(F&& engine_call) {
  return interruptible_detail::in_scope(std::forward<F>(engine_call),
                                        [](InterruptSignalHandler::Scope& scope, const auto&... /*result*/) {
                                          return scope.interrupted();  // acts on it: the call raises
                                        });
}

/// interruptible_call for a run that keeps what it drew when Ctrl-C stops it: its result always
/// stands, and a Ctrl-C that shortened it is reported by it alone. When `whole(result)` says the
/// run reached its own limits all the same, a Ctrl-C that came meanwhile stopped nothing, whatever
/// look acted on it, and reaches the program as the call returns, as one after its last draw does.
///   return sampling_call([&] { return sampler.samples(count); }, [&](const auto& s) { return s.size() == count; });
template <class F, class Whole>
auto sampling_call(F&& engine_call, Whole&& whole) {
  return interruptible_detail::in_scope(std::forward<F>(engine_call),
                                        [&whole](InterruptSignalHandler::Scope& scope, const auto& result) {
                                          if (whole(result)) scope.result_whole();
                                          return false;
                                        });
}
