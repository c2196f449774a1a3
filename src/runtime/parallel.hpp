#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <utility>

namespace parallel_detail {
/// Set while a ThreadStartFailure lives: the only cost of the hook on a normal start is its load.
extern std::atomic<bool> failure_armed;
/// Counts a thread start against the armed failure; throws on the one chosen.
void count_start();
}  // namespace parallel_detail

/// Starts `task` on a new thread, as std::async(std::launch::async, task) does; throws
/// std::system_error when no thread can start.
template <typename Task>
std::future<void> start_thread(Task&& task) {
  if (parallel_detail::failure_armed.load(std::memory_order_relaxed)) [[unlikely]]
    parallel_detail::count_start();
  return std::async(std::launch::async, std::forward<Task>(task));
}

/// For tests: while it lives, the thread start `k` starts after its making (0: the next one) of
/// start_thread throws std::system_error, as a start that the system refuses does. One at a time.
class ThreadStartFailure {
 public:
  explicit ThreadStartFailure(std::size_t k);
  ~ThreadStartFailure();
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;
  /// Whether the chosen start has failed.
  bool happened() const noexcept;
};

/// Runs body(c) for every c < count, on the calling thread and up to `threads` - 1 workers
/// started with start_thread, each taking the next chunk in turn. After a failure no new chunk is
/// started; the first failure is rethrown once every worker has stopped.
void for_each_chunk(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body);

/// Writes a zero into every page of the `bytes` bytes at `p`, several threads at once, so that
/// the kernel provides a large fresh allocation in parallel rather than on the thread that
/// first fills it. `p` must point to allocated storage that holds no object yet.
void touch_pages(void* p, std::size_t bytes, unsigned threads);
