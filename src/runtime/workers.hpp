#pragma once

#include "runtime/fork.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

/// How the calling thread watches running workers (see run_workers).
struct WorkerWatch {
  /// Wait between two reports; 0 or less reports again at once.
  std::chrono::milliseconds interval{1000};
  /// Called once, when the first workers have started.
  std::function<void()> start;
  /// Called after each wait while the run goes on; true asks the run to stop.
  std::function<bool()> report;
};

/// The workers a run wants: some at once, then more while it runs, as its workers learn how many
/// its work can use, never more than a cap. Workers ask from any thread; run_workers starts them
/// on the calling thread.
class WorkerDemand {
 public:
  /// `first` workers at once, `most` in all at most.
  WorkerDemand(std::size_t first, std::size_t most) noexcept;
  WorkerDemand(const WorkerDemand&) = delete;
  WorkerDemand& operator=(const WorkerDemand&) = delete;

  /// Asks for `count` workers in all (at most the cap); fewer than asked before changes nothing.
  /// A run whose workers have all ended starts no more.
  void ask(std::size_t count);
  /// The cap.
  std::size_t most() const noexcept { return most_; }
  /// Workers started so far.
  std::size_t started() const;

 private:
  friend void run_workers(WorkerDemand& demand, const std::function<void(std::size_t)>& work,
                          const std::function<void()>& stop, const std::optional<WorkerWatch>& watch);

  const std::size_t most_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // an ask, or a worker ended
  // Written under mutex_; read without it too, so that an ask that changes nothing takes no lock.
  std::atomic<std::size_t> asked_;
  std::size_t started_ = 0;  // guarded by mutex_
  std::size_t ended_ = 0;    // guarded by mutex_
};

/// Runs work(i) for i = 0, 1, ..., each on a std::async thread of its own: the demand's first
/// workers at once, then one more for each further worker asked, as long as one still runs. With a
/// watch, the calling thread meanwhile runs it until every worker has ended: a stop answer, or
/// a Ctrl-C that the call hears, calls stop() once, after which the watch only waits and no
/// worker starts. A failure on the calling thread (a thread start, the watch) calls stop(), joins
/// every worker and is rethrown; otherwise the first worker failure, in worker order, is rethrown
/// once every worker has ended. Under an address-space limit, no more workers start than
/// threads_that_fit lets start for the demand's cap; when not one fits, the calling thread runs
/// work(0) itself, and the watch wherever the work calls watch_between_blocks. A watch that forks
/// and returns into the run in the child, where the workers are not, makes the run raise
/// std::runtime_error there, without waiting for them or joining them: what they change belongs in
/// a SharedWithWorkers, which the child does not destroy.
void run_workers(WorkerDemand& demand, const std::function<void(std::size_t)>& work, const std::function<void()>& stop,
                 const std::optional<WorkerWatch>& watch);

/// Runs work(0) on the calling thread, as the one worker of the run, with the watch (started, then
/// looked at between the work's blocks, see watch_between_blocks): for a run too small to pay for
/// a thread's start, and a run that can start none. The results are a worker's: the work's blocks
/// are seeded on their own, whichever thread draws them, and the calling thread's generator comes
/// back as it was.
void run_on_calling_thread(const std::function<void(std::size_t)>& work, const std::function<void()>& stop,
                           const std::optional<WorkerWatch>& watch);

/// For the work of run_workers and run_on_calling_thread, between two of its blocks: where the
/// calling thread does the work itself, runs the watch if a report is due (a stop answer, or a
/// Ctrl-C, calls stop()); false once the run was stopped so. True on a worker.
bool watch_between_blocks();

/// run_workers with `count` workers, all started at once.
void run_workers(std::size_t count, const std::function<void(std::size_t)>& work, const std::function<void()>& stop,
                 const std::optional<WorkerWatch>& watch);

/// An object of a run that its workers change (their samplers and runners, the blocks they fill),
/// made in place and destroyed with the holder, except in the child of a fork made while it lived.
/// The workers stayed in the parent, and may have left it halfway through a change as the process
/// forked: a block freed and its pointer not yet replaced, a map node half linked. Destroying it
/// there could free a block twice, so the child keeps it as it is, for good, when run_workers
/// raises there and the run unwinds.
template <class T>
class SharedWithWorkers {
 public:
  template <class... Args>
  explicit SharedWithWorkers(Args&&... args) : value_(std::forward<Args>(args)...) {}
  ~SharedWithWorkers() {
    if (!left_by_fork()) std::destroy_at(&value_);
  }
  SharedWithWorkers(const SharedWithWorkers&) = delete;
  SharedWithWorkers& operator=(const SharedWithWorkers&) = delete;

  T& operator*() noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }

  /// Whether this process is a fork's child of the one that made it: there it is never destroyed,
  /// nor to be handed on to anything that outlives the run.
  bool left_by_fork() const noexcept { return this_process() != process_; }

 private:
  pid_t process_ = this_process();
  union {
    T value_;
  };
};
