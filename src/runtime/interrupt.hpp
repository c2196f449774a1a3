#pragma once

#include <atomic>
#include <exception>
#include <string>

/// Ctrl-C handling: a flag the SIGINT handler sets and long computations poll.
namespace InterruptSignalHandler {

/// Set by SIGINT; cleared only by the next long-running entry point. A progress callback that
/// asks to stop stops its own run (RunStop), never this one: other calls go on.
extern std::atomic<bool> interrupted;

/// The calling thread's run flag (RunStopScope), null outside a run.
extern thread_local constinit const std::atomic<bool>* run_flag;

/// How many runs were asked to stop and have not ended: while none was, stop_requested needs no
/// look at the thread's run flag (a thread-local read costs a call in a shared module).
extern std::atomic<int> stopping_runs;

/// True when Ctrl-C came or the run that the calling thread works for was asked to stop.
/// Inline: the kernels ask it once per pass.
inline bool stop_requested() noexcept {
  if (interrupted.load(std::memory_order_relaxed)) return true;
  if (stopping_runs.load(std::memory_order_relaxed) == 0) return false;
  return run_flag != nullptr && run_flag->load(std::memory_order_relaxed);
}

/// One run's own stop, asked by its progress callback: heard by the threads that work for the
/// run (RunStopScope), not by any other call.
class RunStop {
 public:
  RunStop() = default;
  ~RunStop();
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  /// Asks the run to stop; any thread, any number of times.
  void request() noexcept;
  bool requested() const noexcept { return flag_.load(std::memory_order_relaxed); }

 private:
  friend class RunStopScope;
  std::atomic<bool> flag_{false};
};

/// Makes `stop` the calling thread's run stop, read by stop_requested, while the scope lives; a
/// worker opens one so that loops deep in the engine hear its own run's stop.
class RunStopScope {
 public:
  explicit RunStopScope(const RunStop& stop) noexcept;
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
