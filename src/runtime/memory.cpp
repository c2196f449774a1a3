#include "runtime/memory.hpp"

#include "runtime/cgroup_memory.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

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

// Under an address-space limit, glibc's malloc keeps what a run frees mapped for its next blocks:
// large ones too, once their size has raised its threshold for mapping a block on its own (up
// to 32 MiB). The limit then counts them as taken while they only wait for blocks of their size.
// From the first time the limit is seen, large blocks are mapped on their own and unmapped when
// freed, and the top of the heap goes back at the default threshold.
void map_large_blocks_alone() noexcept {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr int large = 128 * 1024;  // glibc's own starting threshold
    mallopt(M_MMAP_THRESHOLD, large);
    mallopt(M_TRIM_THRESHOLD, large);
  });
#endif
}

// Bytes this process has mapped (VmSize).
std::uint64_t mapped_bytes() noexcept {
  unsigned long long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// The part of RLIMIT_AS not mapped yet; all ones when no limit is set.
std::uint64_t address_space_left() noexcept {
  const std::optional<AddressSpace> space = address_space();
  if (!space) return ~std::uint64_t{0};
  return space->limit > space->mapped ? space->limit - space->mapped : 0;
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

std::optional<AddressSpace> address_space() noexcept {
  rlimit r{};
  if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  map_large_blocks_alone();
  return AddressSpace{r.rlim_cur, mapped_bytes()};
}

namespace {

// The tightest bound on what the process can still get, and the end of a refusal that names it.
struct Bound {
  std::uint64_t bytes;
  const char* name;
};

Bound tightest_bound() noexcept {
  Bound bound{available_memory(), ""};
  if (const std::uint64_t address_space = address_space_left(); address_space < bound.bytes)
    bound = {address_space, " (address-space limit)"};
  if (const std::optional<std::uint64_t> cgroup = cgroup_memory_left(); cgroup && *cgroup < bound.bytes)
    bound = {*cgroup, " (memory limit of the cgroup)"};
  return bound;
}

}  // namespace

std::uint64_t memory_limit() noexcept { return tightest_bound().bytes; }

void check_memory(double bytes, const std::string& what, const std::string& sizes) {
  // Reading the limits means reading a few small files: small requests are not worth it.
  if (bytes < memory_check_floor) return;
  if (bytes <= static_cast<double>(tightest_bound().bytes)) return;
  throw_memory_limit(bytes, what, sizes);
}

void throw_memory_limit(double bytes, const std::string& what, const std::string& sizes) {
  const Bound bound = tightest_bound();
  throw MemoryLimitError(fmt::format("Not enough memory for {}: {} needed ({}), {} on this machine{}", what,
                                     memory_size(bytes), sizes, memory_size(static_cast<double>(bound.bytes)),
                                     bound.name));
}
