#include "runtime/workers.hpp"

#include "runtime/interrupt.hpp"
#include "runtime/parallel.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace {

// Lets the calling thread sleep until every worker has ended or the interval has passed.
struct Completion {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t finished = 0;

  void worker_ended() {
    {
      std::lock_guard lock(mutex);
      ++finished;
    }
    ended.notify_all();
  }
  // True when every worker has ended within `interval` (forever when it is absent).
  bool wait(std::size_t workers, std::optional<std::chrono::milliseconds> interval) {
    std::unique_lock lock(mutex);
    const auto all_ended = [&] { return finished == workers; };
    if (!interval) {
      ended.wait(lock, all_ended);
      return true;
    }
    if (interval->count() <= 0) return all_ended();
    return ended.wait_for(lock, *interval, all_ended);
  }
};

void watch_workers(const WorkerWatch& watch, Completion& completion, std::size_t workers,
                   const std::function<void()>& stop) {
  // Capped so that the deadline fits the clock's 64-bit nanoseconds; a century is "never" here.
  const auto interval = std::min<std::chrono::milliseconds>(watch.interval, std::chrono::hours(24 * 365 * 100));
  watch.start();
  // Reports go on until every worker has ended, not until the work looks handed out: a worker
  // may still be drawing, and only the watch can pass a stop on to it.
  while (!completion.wait(workers, interval)) {
    if (InterruptSignalHandler::stop_requested() || watch.report()) {
      stop();
      completion.wait(workers, std::nullopt);
      return;
    }
  }
}

}  // namespace

void run_workers(std::size_t count, const std::function<void(std::size_t)>& work, const std::function<void()>& stop,
                 const std::optional<WorkerWatch>& watch) {
  Completion completion;
  std::vector<std::future<void>> futures;
  futures.reserve(count);
  const auto join_all = [&futures] {
    for (auto& f : futures)
      if (f.valid()) f.wait();
  };

  try {
    for (std::size_t i = 0; i < count; ++i) {
      futures.push_back(start_thread([&work, &completion, i] {
        // Counted on every way out, exceptions included, so that the watch's wait always ends.
        struct Ended {
          Completion& c;
          ~Ended() { c.worker_ended(); }
        } ended{completion};
        work(i);
      }));
    }
    if (watch) watch_workers(*watch, completion, futures.size(), stop);
  } catch (...) {
    // None outlives the data it uses.
    stop();
    join_all();
    throw;
  }

  join_all();
  for (auto& f : futures) f.get();  // the first failure in worker order, once every worker has ended
}
