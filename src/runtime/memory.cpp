#include "runtime/memory.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// MemAvailable of /proc/meminfo: free memory plus what the kernel can reclaim at once.
std::uint64_t available_memory() noexcept {
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f))
      found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    std::fclose(f);
    if (found) return static_cast<std::uint64_t>(kib) * 1024;
  }
  // Kernels without MemAvailable: the free pages, a lower bound.
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                               : ~std::uint64_t{0};
}

// Bytes that the allocator holds mapped but free, after giving back what it can (the top of the
// main heap): freed blocks amid the heap, and free chunks of the workers' arenas, which the next
// blocks reuse before they map anything new.
std::uint64_t reusable_heap() noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  malloc_trim(0);
  return mallinfo2().fordblks;
#else
  return 0;
#endif
}

// The part of RLIMIT_AS not mapped yet, all ones when no limit is set; with `reusable`, what the
// allocator keeps mapped for reuse counts as left too.
std::uint64_t address_space_left(bool reusable) noexcept {
  rlimit r{};
  if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return ~std::uint64_t{0};
  // Measured first: giving the heap's top back unmaps it.
  const std::uint64_t free_heap = reusable ? reusable_heap() : 0;
  unsigned long long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const std::uint64_t mapped = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t limit = r.rlim_cur + free_heap;
  return limit > mapped ? limit - mapped : 0;
}

}  // namespace

std::string memory_count(double count) {
  return count < 1e15 ? fmt::format("{:.0f}", count) : fmt::format("{:.3g}", count);
}

std::string memory_size(double bytes) {
  // Rounded to a tenth first, so that no size reads "1024.0 MiB".
  const double mib = bytes / (1024.0 * 1024.0);
  if (std::round(mib * 10) < 10240) return fmt::format("{:.1f} MiB", mib);
  const double g = mib / 1024.0;
  return g < 1e15 ? fmt::format("{:.1f} GiB", g) : fmt::format("{:.3g} GiB", g);
}

std::uint64_t memory_limit() noexcept { return std::min(available_memory(), address_space_left(false)); }

void check_memory(double bytes, const std::string& what, const std::string& sizes) {
  // Reading the limits means reading two files: small requests are not worth it.
  if (bytes < memory_check_floor) return;
  const std::uint64_t machine = available_memory();
  std::uint64_t address_space = address_space_left(false);
  // Heap freed by earlier work stays mapped under the cap, and the next blocks take it first: a run
  // that fit once fits again. Measured only when the cap would refuse without it, as it walks the
  // allocator's free lists.
  if (!(bytes <= static_cast<double>(address_space)) && address_space < machine)
    address_space = address_space_left(true);
  const auto limit = static_cast<double>(std::min(machine, address_space));
  if (bytes <= limit) return;
  throw MemoryLimitError(fmt::format("Not enough memory for {}: {} needed ({}), {} on this machine{}", what,
                                     memory_size(bytes), sizes, memory_size(limit),
                                     address_space < machine ? " (address-space limit)" : ""));
}
