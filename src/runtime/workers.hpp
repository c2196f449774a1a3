#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

/// How the calling thread watches running workers (see run_workers).
struct WorkerWatch {
  /// Wait between two reports; 0 or less reports again at once.
  std::chrono::milliseconds interval{1000};
  /// Called once, when every worker has started.
  std::function<void()> start;
  /// Asked before each wait: the watch ends when it answers false.
  std::function<bool()> running;
  /// Called after each wait; true cancels the run: the watch raises the interruption flag and ends.
  std::function<bool()> report;
};

/// Runs work(i, seed) for every i < count, each on a std::async thread of its own, the seeds drawn
/// in worker order from RNG::task_seed() on the calling thread. With a watch, the calling thread
/// meanwhile runs it until every worker has ended, the interruption flag is raised, running()
/// answers false or report() true. A failure on the calling thread (a thread start, the watch)
/// calls stop(), joins every worker and is rethrown; otherwise the first worker failure, in worker
/// order, is rethrown once every worker has ended.
void run_workers(std::size_t count, const std::function<void(std::size_t, std::uint32_t)>& work,
                 const std::function<void()>& stop, const std::optional<WorkerWatch>& watch);
