#include "runtime/workers.hpp"

#include "runtime/interrupt.hpp"
#include "runtime/rng.hpp"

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
  bool all_ended(std::size_t workers) {
    std::lock_guard lock(mutex);
    return finished == workers;
  }
};

void watch_workers(const WorkerWatch& watch, Completion& completion, std::size_t workers) {
  // Capped so that the deadline fits the clock's 64-bit nanoseconds; a century is "never" here.
  const auto interval = std::min<std::chrono::milliseconds>(watch.interval, std::chrono::hours(24 * 365 * 100));
  watch.start();
  while (watch.running()) {
    if (interval.count() > 0) {
      std::unique_lock lock(completion.mutex);
      // Also ends when every worker has ended, as workers that all fail may never finish the job.
      if (completion.ended.wait_for(lock, interval, [&] { return completion.finished == workers; })) break;
    } else if (completion.all_ended(workers)) {
      break;
    }
    if (InterruptSignalHandler::interrupted.load()) break;
    if (watch.report()) {
      InterruptSignalHandler::interrupted.exchange(true);
      break;
    }
  }
}

}  // namespace

void run_workers(std::size_t count, const std::function<void(std::size_t, std::uint32_t)>& work,
                 const std::function<void()>& stop, const std::optional<WorkerWatch>& watch) {
  Completion completion;
  std::vector<std::future<void>> futures;
  futures.reserve(count);
  const auto join_all = [&futures] {
    for (auto& f : futures)
      if (f.valid()) f.wait();
  };

  try {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t seed = RNG::task_seed();
      futures.push_back(std::async(std::launch::async, [&work, &completion, i, seed] {
        // Counted on every way out, exceptions included, so that the watch's wait always ends.
        struct Ended {
          Completion& c;
          ~Ended() { c.worker_ended(); }
        } ended{completion};
        work(i, seed);
      }));
    }
    if (watch) watch_workers(*watch, completion, count);
  } catch (...) {
    // None outlives the data it uses.
    stop();
    join_all();
    throw;
  }

  join_all();
  for (auto& f : futures) f.get();  // the first failure in worker order, once every worker has ended
}
