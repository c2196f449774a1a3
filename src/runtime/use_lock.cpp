#include "runtime/use_lock.hpp"

namespace {

// Threads are told apart by a serial number that no later thread takes again, unlike a thread
// id, which a new thread may reuse; so a lock can tell its holder from a thread of a later time.
std::atomic<std::uint64_t> next_serial{1};
thread_local constinit std::uint64_t this_thread_serial = 0;

std::uint64_t serial() noexcept {
  if (this_thread_serial == 0) this_thread_serial = next_serial.fetch_add(1);
  return this_thread_serial;
}

// After a fork, only the forking thread and threads started since hold locks for real.
std::atomic<std::uint64_t> first_living_serial{0};
std::atomic<std::uint64_t> fork_survivor{0};

bool living(std::uint64_t holder) noexcept {
  return holder >= first_living_serial.load(std::memory_order_relaxed) ||
         holder == fork_survivor.load(std::memory_order_relaxed);
}

}  // namespace

bool UseLock::try_lock() noexcept {
  const std::uint64_t me = serial();
  std::uint64_t holder = holder_.load(std::memory_order_acquire);
  for (;;) {
    if (holder != 0 && living(holder)) return false;
    if (holder_.compare_exchange_weak(holder, me, std::memory_order_acquire, std::memory_order_acquire)) return true;
  }
}

void UseLock::unlock() noexcept {
  std::uint64_t me = serial();
  holder_.compare_exchange_strong(me, 0, std::memory_order_release, std::memory_order_relaxed);
}

bool UseLock::held_by_this_thread() const noexcept {
  return holder_.load(std::memory_order_relaxed) == serial();
}

void UseLock::after_fork_in_child() noexcept {
  fork_survivor.store(serial());
  first_living_serial.store(next_serial.load());
}
