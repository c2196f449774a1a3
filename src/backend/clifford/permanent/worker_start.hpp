#pragma once

// Whether a permanent's chunks are worth worker threads. Starting a worker and joining it costs
// the run about kWorkerStartSeconds; where each thread's share of the work takes less than that,
// the chunks end sooner one after the other on the calling thread. Either way the chunks and the
// order in which their results are added stay the same, so the result keeps its bits.

#include <algorithm>
#include <cstddef>

namespace permanent_threads {

/// What one more worker adds to a run's time before it pays: measured on 8 hardware threads at
/// 25 to 40 µs a worker, from a call that starts them all to its last join.
inline constexpr double kWorkerStartSeconds = 35e-6;

/// The threads to run `chunks` chunks of `seconds` of work in all (on one thread) on, `threads`
/// being configured: all of them where each one's share outlasts a worker's start, else 1.
inline unsigned threads_worth_starting(double seconds, std::size_t chunks, unsigned threads) {
  const auto sharing = static_cast<double>(std::min<std::size_t>(chunks, threads));
  return seconds < sharing * kWorkerStartSeconds ? 1 : threads;
}

}  // namespace permanent_threads
