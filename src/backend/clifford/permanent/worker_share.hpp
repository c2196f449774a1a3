#pragma once

// Whether a permanent's chunks are worth worker threads. Each worker adds to a run's time its
// start, its end and the wait for the slowest share; where each thread's share of the work takes
// less than kWorkerShareSeconds, the chunks end sooner one after the other on the calling thread.
// Either way the chunks and the order in which their results are added stay the same, so the
// result keeps its bits.

#include <algorithm>
#include <cstddef>

namespace permanent_threads {

/// The least share of work that pays for a worker, measured on 8 hardware threads: a worker adds
/// 20 to 40 µs to a run while cores are free, and Ryser's sums on 3 and 8 chunks broke even at 45
/// to 60 µs a share. The top of that range: near it the calling thread alone loses a few percent
/// on an idle machine, where on a busy one each worker waits a scheduler slice (about 4 ms).
inline constexpr double kWorkerShareSeconds = 60e-6;

/// The threads to run `chunks` chunks of `seconds` of work in all (on one thread) on, `threads`
/// being configured: all of them where each one's share takes at least kWorkerShareSeconds, else 1.
inline unsigned threads_worth_starting(double seconds, std::size_t chunks, unsigned threads) {
  const auto sharing = static_cast<double>(std::min<std::size_t>(chunks, threads));
  return seconds < sharing * kWorkerShareSeconds ? 1 : threads;
}

}  // namespace permanent_threads
