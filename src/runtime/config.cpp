#include "runtime/config.hpp"

#include <algorithm>
#include <thread>

Config config{};

unsigned effective_thread_count(const Config& cfg) {
  // Read once: the C library reads it from a file on every call, some microseconds that a small
  // run would otherwise pay each time.
  static const unsigned hardware = std::thread::hardware_concurrency();
  unsigned count = cfg.compute_max_thread_count;
  if (count == 0) count = hardware;
  if (count == 0) count = 1;
  return std::min(count, max_worker_threads);
}
