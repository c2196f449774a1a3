#pragma once

#include <atomic>
#include <cstdint>

/// Marks an object as in use by one caller at a time, and tells whether that caller is the
/// calling thread: a caller that finds it held by its own thread (a callback of the run that
/// holds it, a nested run) must refuse rather than wait for itself. A copy starts free.
///
/// It has no blocking lock: a caller that finds it held takes a place in its line (Turn) and polls
/// (see the Python layer's Hold), so that the wait can hear Ctrl-C; and a fork's child, where the
/// holding and waiting threads no longer exist, finds it free again. Callers are served first
/// come, first served: while one waits in line, a later caller cannot take the lock ahead of it.
class UseLock {
 public:
  UseLock() = default;
  UseLock(const UseLock&) noexcept {}
  UseLock& operator=(const UseLock&) noexcept { return *this; }

  /// Holds the lock for the calling thread when it is free and nobody waits in line; false
  /// otherwise.
  bool try_lock() noexcept;
  /// Lets go of a lock the calling thread holds; a lock it does not hold is left as it is.
  void unlock() noexcept;
  /// Whether the calling thread holds the lock.
  bool held_by_this_thread() const noexcept;

  /// A caller's place at the end of the lock's line, for as long as it lives or until it takes the
  /// lock.
  class Turn {
   public:
    explicit Turn(UseLock& lock);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    /// Holds the lock for the calling thread when it is free and this place is first in line,
    /// leaving the line; false otherwise.
    bool try_lock() noexcept;

   private:
    friend class UseLock;
    void leave() noexcept;  // with the line's mutex held

    UseLock& lock_;
    Turn* next_ = nullptr;
    bool in_line_ = true;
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

  std::atomic<std::uint64_t> holder_{0};  // the holding thread's serial number; 0 when free
  // Places in line; read without the line's mutex by try_lock, so that a free lock costs no mutex.
  std::atomic<std::uint32_t> waiting_{0};
  // The line, guarded by the mutex of all lines, and valid only in the process generation that
  // made it (a fork's child starts a new one).
  Turn* first_ = nullptr;
  Turn* last_ = nullptr;
  std::uint64_t generation_ = 0;
};
