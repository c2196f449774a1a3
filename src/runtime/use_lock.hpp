#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

/// Marks an object as in use by one caller at a time, and tells whether that caller is the
/// calling thread: a caller that finds it held by its own thread (a callback of the run that
/// holds it, a nested run) must refuse rather than wait for itself. A copy starts free.
///
/// A caller that finds it held takes a place in its line (Turn) and waits there in short timed
/// waits, so that the wait can hear Ctrl-C (see the Python layer's Hold). Callers are served first
/// come, first served, and without a gap: the holder that lets go hands the lock to the first in
/// line and wakes it, so no later caller can take it ahead, and the object is not left idle until
/// the waiter looks again. A fork's child, where the holding and waiting threads no longer exist,
/// finds it free again.
class UseLock {
 public:
  UseLock() = default;
  UseLock(const UseLock&) noexcept {}
  UseLock& operator=(const UseLock&) noexcept { return *this; }

  /// Holds the lock for the calling thread when it is free and nobody waits in line; false
  /// otherwise.
  bool try_lock() noexcept;
  /// Lets go of a lock the calling thread holds, handing it to the first in line if any; a lock it
  /// does not hold is left as it is.
  void unlock() noexcept;
  /// Whether the calling thread holds the lock.
  bool held_by_this_thread() const noexcept;

  /// A caller's place at the end of the lock's line, for as long as it lives or until it takes the
  /// lock. A lock handed to it that it did not take goes on to the next in line when it ends.
  class Turn {
   public:
    explicit Turn(UseLock& lock);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    /// Holds the lock for the calling thread once it is handed to this place, or is free while this
    /// place is first in line, leaving the line; waits for that at most `timeout`. False when it
    /// did not come in time, or when this place was served already.
    bool wait(std::chrono::nanoseconds timeout) noexcept;
    /// wait without waiting.
    bool try_lock() noexcept { return wait(std::chrono::nanoseconds::zero()); }

   private:
    friend class UseLock;
    bool served() noexcept;  // with the line's mutex held: takes the lock when its turn has come
    void leave() noexcept;  // with the line's mutex held

    UseLock& lock_;
    const std::uint64_t thread_;  // the waiting thread's serial number
    Turn* next_ = nullptr;
    bool in_line_ = true;
    bool handed_ = false;  // the lock is the waiting thread's, which has not taken it yet
    bool took_ = false;    // by the waiting thread only: once it took the lock, the place is over
    std::condition_variable woken_;
  };

  /// Takes the lock of every line, so that no other thread holds it across fork.
  static void before_fork() noexcept;
  /// Lets it go again in the parent.
  static void after_fork_in_parent() noexcept;
  /// In a fork's child: locks held by threads that did not survive the fork are free, and their
  /// lines are empty.
  static void after_fork_in_child() noexcept;

 private:
  bool take() noexcept;          // holds it when free, line or not
  void refresh_line() noexcept;  // with the lines' mutex held: empties a line made before a fork
  // With the lines' mutex held: a lock that `from` holds (0: free) goes to the first in line, or
  // is free when nobody waits; one that another caller took meanwhile is left to that caller.
  void pass_on(std::uint64_t from) noexcept;

  std::atomic<std::uint64_t> holder_{0};  // the holding thread's serial number; 0 when free
  // Places in line; read without the line's mutex by try_lock and unlock, so that a lock nobody
  // waits for costs no mutex.
  std::atomic<std::uint32_t> waiting_{0};
  // The line, guarded by the mutex of all lines, and valid only in the process generation that
  // made it (a fork's child starts a new one).
  Turn* first_ = nullptr;
  Turn* last_ = nullptr;
  std::uint64_t generation_ = 0;
};
