#pragma once

#include <atomic>
#include <cstdint>

/// Marks an object as in use by one caller at a time, and tells whether that caller is the
/// calling thread: a caller that finds it held by its own thread (a callback of the run that
/// holds it, a nested run) must refuse rather than wait for itself. A copy starts free.
///
/// It has no blocking lock: a caller that finds it held polls (see the Python layer's Hold), so
/// that the wait can hear Ctrl-C; and a fork's child, where the holding thread no longer exists,
/// finds it free again.
class UseLock {
 public:
  UseLock() = default;
  UseLock(const UseLock&) noexcept {}
  UseLock& operator=(const UseLock&) noexcept { return *this; }

  /// Holds the lock for the calling thread when it is free; false otherwise.
  bool try_lock() noexcept;
  /// Lets go of a lock the calling thread holds; a lock it does not hold is left as it is.
  void unlock() noexcept;
  /// Whether the calling thread holds the lock.
  bool held_by_this_thread() const noexcept;

  /// In a fork's child: locks held by threads that did not survive the fork are free.
  static void after_fork_in_child() noexcept;

 private:
  std::atomic<std::uint64_t> holder_{0};  // the holding thread's serial number; 0 when free
};
