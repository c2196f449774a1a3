#include "runtime/config.hpp"

#include <thread>

Config config{};

unsigned effective_thread_count(const Config& cfg) {
  unsigned count = cfg.compute_max_thread_count;
  if (count == 0) count = std::thread::hardware_concurrency();
  // Counts that do not fit a signed int come from a misconfiguration; one
  // worker is the only safe reading of them.
  if (count == 0 || count > 0x7fffffffu) count = 1;
  return count;
}
