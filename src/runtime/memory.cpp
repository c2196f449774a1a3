#include "runtime/memory.hpp"

#include "runtime/allocator_heaps.hpp"
#include "runtime/cgroup_memory.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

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
  return AddressSpace{r.rlim_cur, mapped_bytes()};
}

namespace {

// What the process can still get beside its address space: the machine's available memory, or
// what is left under its cgroup's limit when that is smaller, and the end of a refusal that names
// it.
struct Bound {
  std::uint64_t bytes;
  const char* name;
};

Bound memory_bound() noexcept {
  Bound bound{available_memory(), ""};
  if (const std::optional<std::uint64_t> cgroup = cgroup_memory_left(); cgroup && *cgroup < bound.bytes)
    bound = {*cgroup, " (memory limit of the cgroup)"};
  return bound;
}

constexpr const char* address_space_limit = " (address-space limit)";

// What a request of `bytes`, `small` of them in small blocks, can still get, and whether it fits:
// the memory bound, or, when it is smaller, what is left of the address-space limit: the address
// space not mapped yet, and the heap that the allocator holds free, where the blocks fit: the
// small ones anywhere in it, the large ones in its large free chunks. A refusal names the bound
// that the request exceeds.
struct Room {
  double left;
  const char* name;
  bool fits;
};

Room room_for(double bytes, double small) noexcept {
  const Bound bound = memory_bound();
  const double memory = static_cast<double>(bound.bytes);
  const double unmapped = static_cast<double>(address_space_left());
  // Reading the heaps walks them all: only where the unmapped room alone is too small.
  AllocatorHeaps heaps;
  if (bytes > unmapped && unmapped < memory) heaps = allocator_heaps();
  const double large_left = unmapped + static_cast<double>(heaps.large_free);
  const double left = unmapped + static_cast<double>(heaps.free);
  if (bytes - small > large_left && large_left < memory) return Room{large_left, address_space_limit, false};
  if (left < memory) return Room{left, address_space_limit, bytes <= left};
  return Room{memory, bound.name, bytes <= memory};
}

[[noreturn]] void throw_refusal(double bytes, const std::string& what, const std::string& sizes, const Room& room) {
  throw MemoryLimitError(fmt::format("Not enough memory for {}: {} needed ({}), {} on this machine{}", what,
                                     memory_size(bytes), sizes, memory_size(room.left), room.name));
}

}  // namespace

std::uint64_t memory_limit() noexcept {
  return std::min(memory_bound().bytes, address_space_left());
}

void check_memory(double bytes, const std::string& what, const std::string& sizes, double small) {
  // Reading the limits means reading a few small files: small requests are not worth it.
  if (bytes < memory_check_floor) return;
  const Room room = room_for(bytes, small);
  if (!room.fits) throw_refusal(bytes, what, sizes, room);
}

void throw_memory_limit(double bytes, const std::string& what, const std::string& sizes, double small) {
  throw_refusal(bytes, what, sizes, room_for(bytes, small));
}

void throw_memory_ran_out(double bytes, const std::string& what, const std::string& sizes) {
  const Bound bound = memory_bound();
  const std::uint64_t unmapped = address_space_left();
  throw_refusal(bytes, what, sizes,
                unmapped < bound.bytes ? Room{static_cast<double>(unmapped), address_space_limit, false}
                                       : Room{static_cast<double>(bound.bytes), bound.name, false});
}
