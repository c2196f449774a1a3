#pragma once

#include <atomic>
#include <chrono>

/// The end of the program, as the module's calls see it. The interpreter ends a thread that takes
/// its lock back during finalization by unwinding it, which no C++ frame of ours survives. So the
/// thread that ends the program closes this gate while the interpreter is still whole: from then
/// on the runs of every other thread stop, and no call of theirs lets the lock go any more. It
/// then lets the lock go itself and waits a bounded time for the threads that may come back into
/// our frames from Python code (a run's progress callback) to leave them, and shuts the gate: a
/// thread that would take the lock back into our frames after that parks for good instead.
namespace exit_gate {

/// Set when the program ends, never cleared (but in a fork's child, which starts open).
extern std::atomic<bool> closed;
/// The thread that ends the program, whose calls go on as before: the interpreter's main thread
/// until the gate closes, then the closing thread.
extern std::atomic<unsigned long> closer;

/// The calling thread's key (its pthread id).
unsigned long this_thread() noexcept;

/// Whether the program is ending on a thread other than `owner`: a run of `owner` stops.
inline bool stops(unsigned long owner) noexcept {
  return closed.load(std::memory_order_relaxed) && owner != closer.load(std::memory_order_relaxed);
}

/// Whether the program is ending on a thread other than the calling one.
bool closed_here() noexcept;

/// Names the thread that will end the program (a pthread id).
void set_main_thread(unsigned long pthread_id) noexcept;

/// A call that may run Python code (a run's progress callback), counted while it lives: such code
/// may let the lock go, and the thread then comes back into our frames. Nested calls count once
/// per thread. A call that opens away from the lock, or once the program is ending on another
/// thread, does not count: it runs no Python code.
class Call {
 public:
  Call() noexcept;
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

/// The calling thread away from the interpreter lock, in a section that it leaves only through
/// may_return. A thread found there when the program ends is waited for only as far as its call
/// counts: it may come back until the gate shuts, and parks after that.
class Away {
 public:
  Away() noexcept;
  /// Parks the thread when may_return says no (asked here if it was not before).
  ~Away();
  Away(const Away&) = delete;
  Away& operator=(const Away&) = delete;

  /// Whether the thread may take the lock back: false once the gate is shut, or when `finalizing`
  /// (the interpreter's own word), unless the program ends on this thread. Decided once; a yes
  /// holds the shutting thread back until the section ends.
  bool may_return(bool finalizing = false) noexcept;

 private:
  bool decided_ = false;
  bool returns_ = false;
};

/// Closes the gate, on the thread that ends the program: runs of other threads stop from now on.
void close() noexcept;

/// On the closing thread, with the lock let go: waits up to `longest` for the other threads that
/// may come back into our frames to leave them, then shuts the gate, and waits for the threads
/// that were already taking the lock back to have it.
void wait_then_shut(std::chrono::milliseconds longest) noexcept;

/// How many threads other than the calling one the closing thread would wait for now.
int others_inside() noexcept;

/// Sleeps for good, signals blocked, touching nothing: the process ends around the thread.
[[noreturn]] void park() noexcept;

/// In a fork's child: only the forking thread is left, and the gate is open.
void after_fork_in_child() noexcept;

}  // namespace exit_gate
