#include "runtime/config.hpp"

#include <algorithm>
#include <thread>

Config config{};

unsigned effective_thread_count(const Config& cfg) {
  unsigned count = cfg.compute_max_thread_count;
  if (count == 0) count = std::thread::hardware_concurrency();
  if (count == 0) count = 1;
  return std::min(count, max_worker_threads);
}
