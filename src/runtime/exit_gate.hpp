#pragma once

#include <atomic>

/// The end of the program, as the module's calls see it. Until the interpreter finalizes, the
/// calls of every thread run as usual: the program's own atexit callbacks may still wait for them.
/// Once it finalizes, it ends any other thread that takes its lock back by unwinding it
/// (pthread_exit), which no C++ frame of ours survives: their cleanups would let Python objects go
/// without the lock. So the first frame of ours that this unwinding reaches parks the thread for
/// good instead (see the Python layer's exit_guard); the first to park closes the gate, and the
/// runs of every other thread stop, so that their workers end.
namespace exit_gate {

/// Set once the interpreter finalizes, never cleared (but in a fork's child, which starts open).
extern std::atomic<bool> closed;
/// The thread that ends the program, whose calls go on as before: the interpreter's main thread.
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

/// Closes the gate, once the interpreter finalizes: runs of other threads stop from now on.
void close() noexcept;

[[noreturn]] void park() noexcept;

/// Work that the calling thread finishes before it parks, for as long as the object lives: a run
/// joins its workers there, which the gate has stopped, so that no thread of ours is left running
/// or unjoined. Innermost first; `finish` must not throw.
class BeforeParking {
 public:
  BeforeParking(void (*finish)(void*), void* context) noexcept;
  ~BeforeParking();
  BeforeParking(const BeforeParking&) = delete;
  BeforeParking& operator=(const BeforeParking&) = delete;

 private:
  friend void park() noexcept;
  void (*finish_)(void*);
  void* context_;
  BeforeParking* outer_;
};

/// Closes the gate, finishes the calling thread's BeforeParking work, then sleeps for good,
/// signals blocked, touching nothing: the process ends around the thread.
[[noreturn]] void park() noexcept;

/// In a fork's child: only the forking thread is left, and the gate is open.
void after_fork_in_child() noexcept;

}  // namespace exit_gate
