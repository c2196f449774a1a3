#pragma once

#include <atomic>
#include <mutex>
#include <thread>

/// Marks an object as in use by one caller at a time, and tells whether that caller is the
/// calling thread: a caller that finds it held by its own thread (a callback of the run that
/// holds it, a nested run) must refuse rather than wait for itself. A copy starts free.
class UseLock {
 public:
  UseLock() = default;
  UseLock(const UseLock&) noexcept {}
  UseLock& operator=(const UseLock&) noexcept { return *this; }

  /// Waits until the lock is free, then holds it for the calling thread.
  void lock() {
    mutex_.lock();
    holder_.store(std::this_thread::get_id());
  }
  /// Holds the lock when it is free; false otherwise.
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    holder_.store(std::this_thread::get_id());
    return true;
  }
  void unlock() {
    holder_.store(std::thread::id());
    mutex_.unlock();
  }
  /// Whether the calling thread holds the lock.
  bool held_by_this_thread() const noexcept { return holder_.load() == std::this_thread::get_id(); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
};
