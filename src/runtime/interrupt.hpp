#pragma once

#include <atomic>
#include <exception>
#include <string>

/// Ctrl-C handling: a flag the SIGINT handler sets and long computations poll.
namespace InterruptSignalHandler {

/// Set by SIGINT; cleared only by the next long-running entry point. A progress callback that
/// asks to stop sets its own run's flag (RunStopScope), never this one: other calls go on.
extern std::atomic<bool> interrupted;

/// The calling thread's run flag (RunStopScope), null outside a run.
extern thread_local constinit const std::atomic<bool>* run_flag;

/// True when Ctrl-C came or the run that the calling thread works for was asked to stop.
/// Inline: the kernels ask it once per pass.
inline bool stop_requested() noexcept {
  return interrupted.load(std::memory_order_relaxed) ||
         (run_flag != nullptr && run_flag->load(std::memory_order_relaxed));
}

/// Makes `flag` the calling thread's run flag, read by stop_requested, while the scope lives;
/// a worker opens one so that loops deep in the engine hear its own run's stop.
class RunStopScope {
 public:
  explicit RunStopScope(const std::atomic<bool>& flag) noexcept;
  ~RunStopScope();
  RunStopScope(const RunStopScope&) = delete;
  RunStopScope& operator=(const RunStopScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

/// The SIGINT handler: sets `interrupted` for signal 2, ignores any other.
/// Async-signal-safe: it only performs one lock-free atomic exchange.
void handle_sigint(int signum);

/// Clears the flag and installs `handle_sigint` for SIGINT for good (no restore); long calls
/// hold a Scope instead, so that Ctrl-C outside them stays the interpreter's.
void arm();

/// Arms for the lifetime of one long call, then hands SIGINT back to whoever
/// held it before (usually the interpreter), so Ctrl-C outside our calls keeps
/// its usual meaning. Scopes may overlap, nested on one thread or on several
/// threads at once: the first to open clears the flag and saves the previous
/// disposition, the last to close restores it, whatever the closing order.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace InterruptSignalHandler

/// Thrown by interrupted computations; the module turns it into KeyboardInterrupt.
class KeyboardInterruptException : public std::exception {
 public:
  explicit KeyboardInterruptException(std::string message) : message_(std::move(message)) {}
  ~KeyboardInterruptException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
