#pragma once

#include <cstdint>
#include <type_traits>

/// The process-wide configuration record, changed from Python between calls.
/// Kept trivially copyable: the sampling backend copies it and compares the
/// first two fields to decide whether its runners must be rebuilt.
struct Config {
  bool use_single_precision = false;       ///< single-precision sampling runners
  std::uint32_t compute_max_thread_count = 0;  ///< worker threads, 0 = hardware threads
  double unitary_check_precision = 1e-6;   ///< tolerance of every unitarity check
};
static_assert(std::is_trivially_copyable_v<Config>);

/// The one global record.
extern Config config;

/// Most worker threads one call starts, whatever the configuration asks: a count beyond what a
/// process can start would fail mid-run, after the work done so far.
inline constexpr unsigned max_worker_threads = 1024;

/// Worker count for a parallel run: the configured count, 0 meaning the hardware thread count;
/// never below 1 (a platform may report 0 threads) nor above max_worker_threads.
unsigned effective_thread_count(const Config& cfg = config);
