#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

/// Where the cgroups of this process are read from: its list of cgroups, its mount table, and a
/// directory put before the mount points named there (empty on a live system; a fixture tree's
/// directory in tests).
struct CgroupFiles {
  const char* cgroup = "/proc/self/cgroup";
  const char* mountinfo = "/proc/self/mountinfo";
  std::string_view root;
};

/// Bytes of memory left under the memory limits of the cgroups of this process: in each memory
/// hierarchy mounted (cgroup v2 with `memory.max` less `memory.current`, cgroup v1 with
/// `memory.limit_in_bytes` less `memory.usage_in_bytes`), the tightest level from the process's
/// own cgroup up to the root of the mount. The page cache that the kernel reclaims first
/// (`inactive_file` of the level's `memory.stat`) counts as left, never beyond the limit.
/// Nothing when no level has a limit ("max" in v2, 2^63 less a page in v1) or nothing can be read.
std::optional<std::uint64_t> cgroup_memory_left(const CgroupFiles& files = {}) noexcept;
