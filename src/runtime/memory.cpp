#include "runtime/memory.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace {

std::string gib(double bytes) { return fmt::format("{:.1f} GiB", bytes / (1024.0 * 1024.0 * 1024.0)); }

}  // namespace

std::uint64_t memory_limit() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  std::uint64_t limit = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                              : ~std::uint64_t{0};
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit r{};
    if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY) limit = std::min<std::uint64_t>(limit, r.rlim_cur);
  }
  return limit;
}

void check_memory(double bytes, const std::string& what, const std::string& sizes) {
  const auto limit = static_cast<double>(memory_limit());
  if (!(bytes > limit)) return;
  throw MemoryLimitError(
      fmt::format("Not enough memory for {}: {} needed ({}), {} on this machine", what, gib(bytes), sizes, gib(limit)));
}
