#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

/// Where the cgroups of a process are read from: its list of cgroups, its mount table, and a
/// directory put before the mount points named there (empty on a live system; a fixture tree's
/// directory in tests).
struct CgroupFiles {
  std::string cgroup = "/proc/self/cgroup";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string root;
};

/// Bytes of memory left under the memory limits of the cgroups of a process: in each memory
/// hierarchy mounted (cgroup v2 with `memory.max` less `memory.current`, cgroup v1 with
/// `memory.limit_in_bytes` less `memory.usage_in_bytes`), the tightest level from the process's
/// own cgroup up to the root of the mount. The page cache that the kernel can reclaim before it
/// kills anything (clean file pages that no process maps, active or inactive, from the level's
/// `memory.stat`) counts as left, never beyond the limit; it is read only at a level that leaves
/// less than `enough` without it. Nothing when no level has a limit ("max" in v2, 2^63 less a page
/// in v1) or nothing can be read. A mount whose root lies above the root of the process's cgroup
/// namespace (a namespace made after the mount) is searched, once, for the cgroup that lists the
/// process. The limits are read at each call; the levels, found from the mount table, which costs
/// more to read than all the rest, only again once the cgroup list has changed (the process has
/// moved).
class CgroupMemory {
 public:
  explicit CgroupMemory(CgroupFiles files = {}) : files_(std::move(files)) {}
  std::optional<std::uint64_t> left(std::uint64_t enough = ~std::uint64_t{0}) const noexcept;

 private:
  struct Layout;  // the levels found for a cgroup list
  CgroupFiles files_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Layout> layout_;
};

/// CgroupMemory::left of this process.
std::optional<std::uint64_t> cgroup_memory_left(std::uint64_t enough = ~std::uint64_t{0}) noexcept;
