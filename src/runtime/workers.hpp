#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

/// How the calling thread watches running workers (see run_workers).
struct WorkerWatch {
  /// Wait between two reports; 0 or less reports again at once.
  std::chrono::milliseconds interval{1000};
  /// Called once, when every worker has started.
  std::function<void()> start;
  /// Called after each wait while the run goes on; true asks the run to stop.
  std::function<bool()> report;
};

/// Runs work(i) for every i < count, each on a std::async thread of its own. With a watch, the
/// calling thread meanwhile runs it until every worker has ended: a stop answer, or Ctrl-C (the
/// interruption flag), calls stop() once, after which the watch only waits. A failure on the
/// calling thread (a thread start, the watch) calls stop(), joins every worker and is rethrown;
/// otherwise the first worker failure, in worker order, is rethrown once every worker has ended.
void run_workers(std::size_t count, const std::function<void(std::size_t)>& work, const std::function<void()>& stop,
                 const std::optional<WorkerWatch>& watch);
