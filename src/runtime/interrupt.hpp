#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "runtime/exit_gate.hpp"

/// Ctrl-C handling: the SIGINT handler counts each Ctrl-C and raises a flag; long computations
/// poll it. A Ctrl-C stops the calls that were open when it came, and no call that opens later.
namespace InterruptSignalHandler {

/// Set by SIGINT; cleared when a call opens while no other is open. While it is down no call
/// has a Ctrl-C to hear, so the kernels' polls stay one relaxed load.
extern std::atomic<bool> interrupted;

/// How many Ctrl-Cs our handler has received: a call hears those that came after it opened.
extern std::atomic<std::uint64_t> sigint_count;

/// How many runs were asked to stop and have not ended: while none was, stop_requested needs no
/// look at the thread's run (a thread-local read costs a call in a shared module).
extern std::atomic<int> stopping_runs;

/// One run's stop: its progress callback's request, heard by the threads that work for the run
/// (RunStopScope) and by no other call, and the Ctrl-Cs that came after the run's call opened.
/// A look that answers true because of a Ctrl-C acts on it: the caller stops (drops work or
/// raises), and reports it, so that it is no longer owed to the program (see Scope).
class RunStop {
 public:
  /// Hears the Ctrl-Cs that the calling thread's call hears: those after it opened. On a thread
  /// outside any call (the engine used from C++), any Ctrl-C whose flag is still up.
  RunStop() noexcept;
  ~RunStop();
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  /// Asks the run to stop; any thread, any number of times.
  void request() noexcept;
  /// Whether the run was asked to stop (not counting Ctrl-C).
  bool requested() const noexcept { return flag_.load(std::memory_order_relaxed); }
  /// Whether a Ctrl-C came that this run hears; acts on it.
  bool ctrl_c_heard() const noexcept;
  /// The same look, acting on nothing.
  bool ctrl_c_came() const noexcept;
  /// Whether the program is ending on a thread other than the run's.
  bool ending() const noexcept { return exit_gate::stops(owner_); }
  /// A request, a Ctrl-C or the program's end, the Ctrl-C looked at first: a worker that stops a
  /// run asked to stop acts on a Ctrl-C that came meanwhile.
  bool heard() const noexcept { return ctrl_c_heard() || requested() || ending(); }

 private:
  friend class RunStopScope;
  friend class Scope;
  struct Epoch {};
  explicit RunStop(Epoch) noexcept;
  void act_on(std::uint64_t count) const noexcept;

  std::atomic<bool> flag_{false};
  bool counts_ = false;          // whether it hears by the count (inside a call) or by the flag
  std::uint64_t opened_at_ = 0;  // sigint_count when the outermost call opened
  // The innermost call's own stop, which keeps the count up to which its looks acted on Ctrl-Cs:
  // the call and its runs share it. Null outside any call.
  const RunStop* call_ = nullptr;
  mutable std::atomic<std::uint64_t> acted_at_{0};
  // The outermost call's own stop, which keeps the count up to which Ctrl-Cs were reported by it
  // and the calls nested in it. Null outside any call.
  const RunStop* outermost_ = nullptr;
  mutable std::atomic<std::uint64_t> reported_at_{0};
  unsigned long owner_ = exit_gate::this_thread();  // the thread whose call the run is
};

/// Makes `stop` the calling thread's run, read by stop_requested, while the scope lives; a worker
/// opens one so that loops deep in the engine hear its own run's stop.
class RunStopScope {
 public:
  explicit RunStopScope(const RunStop& stop) noexcept;
  ~RunStopScope();
  RunStopScope(const RunStopScope&) = delete;
  RunStopScope& operator=(const RunStopScope&) = delete;

 private:
  const RunStop* previous_;
};

/// The calling thread's run (or call), null outside any.
const RunStop* current_run() noexcept;

/// stop_requested's look at the calling thread's run, once the fast path could not answer.
bool stop_requested_here() noexcept;

/// True when the run that the calling thread works for was asked to stop, or a Ctrl-C came that
/// it hears (acted on: the caller stops). Inline: the kernels ask it once per pass.
inline bool stop_requested() noexcept {
  if (!interrupted.load(std::memory_order_relaxed) && stopping_runs.load(std::memory_order_relaxed) == 0)
    return false;
  return stop_requested_here();
}

/// stop_requested acting on no Ctrl-C: for a thread that only passes a stop on to the workers of
/// its run, whose own polls then act on it, or find no work left to drop.
bool stop_pending() noexcept;

/// The SIGINT handler: for signal 2, counts the Ctrl-C and raises the flag; while the
/// interpreter's main thread is in no call of ours, it also hands the signal to the handler it
/// replaced (the interpreter's, which raises KeyboardInterrupt there). Ignores any other signal.
/// Async-signal-safe: lock-free atomics and that handler only.
void handle_sigint(int signum);

/// Clears the flag and installs `handle_sigint` for SIGINT for good (no restore); long calls
/// hold a Scope instead, so that Ctrl-C outside them stays the interpreter's.
void arm();

/// Names the interpreter's main thread (a pthread id), which Python's KeyboardInterrupt reaches.
void set_main_thread(unsigned long pthread_id) noexcept;

/// Arms for the lifetime of one long call, then hands SIGINT back to whoever held it before
/// (usually the interpreter), so Ctrl-C outside our calls keeps its usual meaning. Scopes may
/// overlap, nested on one thread or on several threads at once: the first to open clears the
/// flag and saves the previous disposition, the last to close restores it, whatever the order.
/// It arms as it opens, however small the call may prove: a Ctrl-C at any moment of it is heard
/// at the call's next look, not only once the call has shown that it runs long. A program that
/// ignores SIGINT (SIG_IGN when the first opens) keeps ignoring it: nothing is armed, and no
/// scope hears a Ctrl-C.
/// The scope is the calling thread's run while it lives (see RunStop): it hears the Ctrl-Cs that
/// come after it opened, or after the call it is nested in opened (a call made by a callback is
/// part of the work of the call that runs the callback). A wait for another thread's work opens
/// one too, so that Ctrl-C always reaches it.
/// A call reports the Ctrl-Cs that its looks acted on as it closes (it raised, or its result is
/// short), unless its result came out whole. A Ctrl-C that came while the outermost call on the
/// interpreter's main thread was open, and that neither that call nor any call nested in it
/// reported (one after its last draw, say), goes on to the replaced handler when the scope closes,
/// as one would that came just after: the program hears it, once.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  /// Whether a Ctrl-C came that the scope hears; acts on it (the caller raises).
  bool interrupted() const noexcept { return call_.ctrl_c_heard(); }

  /// The call's result came out whole: the Ctrl-Cs that its own looks acted on changed nothing,
  /// and it does not report them; unless another call reports them, the program hears them.
  void result_whole() noexcept { whole_ = true; }

 private:
  RunStop call_;
  const RunStop* previous_;
  bool whole_ = false;
};

/// Resets what a fork leaves behind in the child: scopes and waits of threads that no longer
/// exist, our handler in place of the interpreter's, a stale flag. Run in the child only, by the
/// fork handlers (see runtime/fork.hpp), while before_fork's lock is held.
void after_fork_in_child() noexcept;
/// Takes the lock of the scope bookkeeping, so that no other thread holds it across fork.
void before_fork() noexcept;
/// Lets it go again in the parent.
void after_fork_in_parent() noexcept;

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
