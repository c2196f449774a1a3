#include "runtime/use_lock.hpp"

#include "runtime/thread_owned.hpp"

#include <mutex>
#include <new>

namespace {

// Threads are told apart by a serial number that no later thread takes again, unlike a thread
// id, which a new thread may reuse; so a lock can tell its holder from a thread of a later time.
std::atomic<std::uint64_t> next_serial{1};
[[gnu::tls_model("initial-exec")]] thread_local constinit std::uint64_t this_thread_serial = 0;

std::uint64_t serial() noexcept {
  if (this_thread_serial == 0) {
    // A thread's first use of a backend: before its run takes the memory.
    prepare_thread_state();
    this_thread_serial = next_serial.fetch_add(1);
  }
  return this_thread_serial;
}

// After a fork, only the forking thread and threads started since hold locks for real.
std::atomic<std::uint64_t> first_living_serial{0};
std::atomic<std::uint64_t> fork_survivor{0};

bool living(std::uint64_t holder) noexcept {
  return holder >= first_living_serial.load(std::memory_order_relaxed) ||
         holder == fork_survivor.load(std::memory_order_relaxed);
}

// One mutex for every line: lines are short and rare (only callers that found a lock held), and a
// lock's line is made, handed on and ended under it. Lines of an older generation belong to
// threads that did not follow a fork.
std::mutex lines_mutex;
std::uint64_t generation = 1;  // guarded by lines_mutex

}  // namespace

void UseLock::refresh_line() noexcept {
  if (generation_ == generation) return;
  first_ = last_ = nullptr;
  waiting_.store(0);
  generation_ = generation;
}

bool UseLock::take() noexcept {
  const std::uint64_t me = serial();
  // Sequentially consistent, against unlock: a caller that has just taken its place either finds
  // the lock free here, or its place is seen by the unlock that frees it.
  std::uint64_t holder = holder_.load();
  for (;;) {
    if (holder != 0 && living(holder)) return false;
    if (holder_.compare_exchange_weak(holder, me)) return true;
  }
}

bool UseLock::try_lock() noexcept {
  // A caller waiting in line comes first. A line left behind by a fork reads as one here; the
  // caller then takes a place of its own, which finds that line empty.
  if (waiting_.load() != 0) return false;
  return take();
}

void UseLock::unlock() noexcept {
  std::uint64_t me = serial();
  if (holder_.load(std::memory_order_relaxed) != me) return;
  if (waiting_.load() == 0) {
    holder_.store(0);
    // A caller that took its place meanwhile may have found the lock still held: it waits to be
    // handed the lock.
    if (waiting_.load() == 0) return;
    me = 0;
  }
  const std::lock_guard guard(lines_mutex);
  pass_on(me);
}

void UseLock::pass_on(std::uint64_t from) noexcept {
  refresh_line();
  Turn* const first = first_;
  if (!holder_.compare_exchange_strong(from, first ? first->thread_ : 0)) return;
  if (first == nullptr) return;
  first->leave();
  first->handed_ = true;
  first->woken_.notify_one();  // under the mutex: the place may end as soon as the mutex is free
}

bool UseLock::held_by_this_thread() const noexcept {
  return holder_.load(std::memory_order_relaxed) == serial();
}

UseLock::Turn::Turn(UseLock& lock) : lock_(lock), thread_(serial()) {
  const std::lock_guard guard(lines_mutex);
  lock_.refresh_line();
  (lock_.last_ ? lock_.last_->next_ : lock_.first_) = this;
  lock_.last_ = this;
  lock_.waiting_.fetch_add(1);
}

UseLock::Turn::~Turn() {
  if (took_) return;
  const std::lock_guard guard(lines_mutex);
  if (lock_.generation_ != generation) return;
  if (in_line_) {
    leave();
  } else if (handed_) {
    lock_.pass_on(thread_);  // the caller gave up as its turn came (Ctrl-C)
  }
}

bool UseLock::Turn::served() noexcept {
  if (handed_) {
    handed_ = false;
    return true;
  }
  if (!in_line_) return false;
  lock_.refresh_line();
  if (lock_.first_ != this || !lock_.take()) return false;
  leave();
  return true;
}

bool UseLock::Turn::wait(std::chrono::nanoseconds timeout) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock guard(lines_mutex);
  for (;;) {
    if (served()) return took_ = true;
    if (!in_line_ || woken_.wait_until(guard, deadline) == std::cv_status::timeout) return served() && (took_ = true);
  }
}

void UseLock::Turn::leave() noexcept {
  Turn* before = nullptr;
  for (Turn* t = lock_.first_; t != this; t = t->next_) before = t;
  (before ? before->next_ : lock_.first_) = next_;
  if (lock_.last_ == this) lock_.last_ = before;
  in_line_ = false;
  lock_.waiting_.fetch_sub(1);
}

void UseLock::before_fork() noexcept { lines_mutex.lock(); }

void UseLock::after_fork_in_parent() noexcept { lines_mutex.unlock(); }

void UseLock::after_fork_in_child() noexcept {
  fork_survivor.store(serial());
  first_living_serial.store(next_serial.load());
  ++generation;
  lines_mutex.unlock();
}
