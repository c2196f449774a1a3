#include "runtime/workers.hpp"

#include "runtime/exit_gate.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "runtime/rng.hpp"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <vector>

namespace {

// A watch's interval, capped so that a deadline fits the clock's 64-bit nanoseconds; a century is
// "never" here.
std::chrono::milliseconds report_interval(const WorkerWatch& watch) {
  return std::min<std::chrono::milliseconds>(watch.interval, std::chrono::hours(24 * 365 * 100));
}

// The watch of a run whose work the calling thread does itself, looked at between its blocks.
struct CallerWatch {
  const WorkerWatch& watch;
  const std::function<void()>& stop;
  std::chrono::steady_clock::time_point next_report;
  bool stopped = false;
};
[[gnu::tls_model("initial-exec")]] thread_local constinit CallerWatch* caller_watch = nullptr;

// A watch that forks (a progress callback calling os.fork) may return into the run in the child,
// which has none of the workers: they stayed in the parent, and waiting for them, or destroying
// their futures (which joins their threads), would never end there.
[[noreturn]] void throw_forked() {
  throw std::runtime_error("A fork's child cannot go on with the run it forked in: its worker threads stayed in the "
                           "parent process");
}

}  // namespace

void run_on_calling_thread(const std::function<void(std::size_t)>& work, const std::function<void()>& stop,
                           const std::optional<WorkerWatch>& watch) {
  // The work reseeds the generator of the thread that draws each of its blocks.
  const RNG::KeptGenerator kept;
  std::optional<CallerWatch> looked_at;
  if (watch) {
    watch->start();
    looked_at.emplace(CallerWatch{*watch, stop, std::chrono::steady_clock::now() + report_interval(*watch)});
  }
  struct Watching {
    CallerWatch* previous = std::exchange(caller_watch, nullptr);
    ~Watching() { caller_watch = previous; }
  } watching;
  caller_watch = looked_at ? &*looked_at : nullptr;
  work(0);
}

bool watch_between_blocks() {
  CallerWatch* w = caller_watch;
  if (w == nullptr) return true;
  if (w->stopped) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < w->next_report) return true;
  if (InterruptSignalHandler::stop_pending() || w->watch.report()) {
    w->stopped = true;
    w->stop();
    return false;
  }
  w->next_report = std::chrono::steady_clock::now() + report_interval(w->watch);
  return true;
}

WorkerDemand::WorkerDemand(std::size_t first, std::size_t most) noexcept
    : most_(most), asked_(std::min(first, most)) {}

void WorkerDemand::ask(std::size_t count) {
  count = std::min(count, most_);
  if (count <= asked_.load(std::memory_order_relaxed)) return;
  {
    const std::lock_guard lock(mutex_);
    if (count <= asked_.load(std::memory_order_relaxed)) return;
    asked_.store(count, std::memory_order_relaxed);
  }
  changed_.notify_all();
}

std::size_t WorkerDemand::started() const {
  const std::lock_guard lock(mutex_);
  return started_;
}

void run_workers(WorkerDemand& demand, const std::function<void(std::size_t)>& work, const std::function<void()>& stop,
                 const std::optional<WorkerWatch>& watch) {
  std::vector<std::future<void>> futures;
  futures.reserve(demand.most_);
  const auto join_all = [&futures] {
    for (auto& f : futures)
      if (f.valid()) f.wait();
  };
  // A calling thread that the program's end parks inside the watch stops its workers and joins
  // them first.
  struct Finish {
    const std::function<void()>& stop;
    const decltype(join_all)& join;
  } finish{stop, join_all};
  const exit_gate::BeforeParking before_parking(
      [](void* f) {
        static_cast<Finish*>(f)->stop();
        static_cast<Finish*>(f)->join();
      },
      &finish);
  // Every started worker has ended: no worker is left to draw, or to ask for more.
  const auto over = [&demand] { return demand.ended_ == demand.started_; };
  // Looked at after each call of the watch, with the lock released: nothing of the run is waited
  // for in a fork's child.
  const pid_t process = getpid();
  const auto forked = [process] { return getpid() != process; };
  // Under an address-space limit, no more workers than their stacks and heaps leave room for;
  // where not one fits, the calling thread does the work itself.
  const std::size_t room = threads_that_fit(demand.most_);
  if (room == 0 && demand.most_ > 0) {
    {
      const std::lock_guard lock(demand.mutex_);
      demand.started_ = 1;
    }
    run_on_calling_thread(work, stop, watch);
    return;
  }
  // Once the system refuses a start, no more are tried: the run goes on with the workers it has.
  bool refused = false;
  const auto more_asked = [&demand, room, &refused] {
    return !refused && demand.asked_.load(std::memory_order_relaxed) > demand.started_ && demand.started_ < room;
  };

  // A start that the system refused (a limit of threads, or no room for one under an address-space
  // limit): the run goes on with the workers that started, or, where none did, on the calling
  // thread alone. Called with the lock held.
  const auto refused_start = [&](const std::exception& e) {
    --demand.started_;
    refused = true;
    note_refused_start(e, std::max<std::size_t>(demand.started_, 1), demand.most_);
  };

  // Starts the workers asked for and not started yet; later ones only while one still runs,
  // since a worker that ended found no work left. Called with the lock held.
  const auto start_asked = [&](std::unique_lock<std::mutex>& lock, bool first) {
    while (more_asked() && (first || !over())) {
      const std::size_t i = demand.started_++;
      lock.unlock();
      try {
        futures.push_back(start_thread([&work, &demand, i] {
          // Counted on every way out, exceptions included, so that the calling thread's wait ends.
          struct Ended {
            WorkerDemand& d;
            ~Ended() {
              {
                const std::lock_guard lock(d.mutex_);
                ++d.ended_;
              }
              d.changed_.notify_all();
            }
          } ended{demand};
          work(i);
        }));
      } catch (const ThreadRefusedError& e) {
        lock.lock();
        refused_start(e);
      } catch (const MemoryLimitError& e) {
        lock.lock();
        refused_start(e);
      } catch (...) {
        lock.lock();
        --demand.started_;
        throw;
      }
      if (!refused) lock.lock();
    }
  };

  try {
    std::unique_lock lock(demand.mutex_);
    start_asked(lock, true);
    if (demand.started_ == 0 && demand.most_ > 0) {
      // Not one started: the calling thread does the work, as where none fits.
      demand.started_ = 1;
      lock.unlock();
      run_on_calling_thread(work, stop, watch);
      return;
    }
    if (watch) {
      lock.unlock();
      watch->start();
      if (forked()) throw_forked();
      lock.lock();
    }
    const auto interval = watch ? report_interval(*watch) : std::chrono::milliseconds(0);
    auto next_report = std::chrono::steady_clock::now() + interval;
    const auto woken = [&] { return over() || more_asked(); };
    for (;;) {
      if (!watch)
        demand.changed_.wait(lock, woken);
      else if (interval.count() > 0)
        demand.changed_.wait_until(lock, next_report, woken);
      if (over()) break;
      if (more_asked()) {
        start_asked(lock, false);
        continue;
      }
      // A report is due. Reports go on until every worker has ended, not until the work looks
      // handed out: a worker may still be drawing, and only the watch can pass a stop on to it.
      // A Ctrl-C is only passed on here: a worker's poll acts on it where it drops a draw, and one
      // that finds nothing left to drop leaves it to the program.
      lock.unlock();
      const bool stop_asked = InterruptSignalHandler::stop_pending() || watch->report();
      if (forked()) throw_forked();
      if (stop_asked) {
        stop();
        lock.lock();
        demand.changed_.wait(lock, over);
        break;
      }
      next_report = std::chrono::steady_clock::now() + interval;
      lock.lock();
    }
  } catch (...) {
    if (forked()) {
      // Kept for good: the workers of these futures are not in this process.
      static_cast<void>(new std::vector<std::future<void>>(std::move(futures)));
      throw;
    }
    // None outlives the data it uses.
    stop();
    join_all();
    throw;
  }

  join_all();
  for (auto& f : futures) f.get();  // the first failure in worker order, once every worker has ended
}

void run_workers(std::size_t count, const std::function<void(std::size_t)>& work, const std::function<void()>& stop,
                 const std::optional<WorkerWatch>& watch) {
  WorkerDemand demand(count, count);
  run_workers(demand, work, stop, watch);
}
