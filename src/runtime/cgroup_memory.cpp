#include "runtime/cgroup_memory.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A cgroup directory whose memory limit bounds the process.
struct CgroupLevel {
  enum Version { v1, v2 };
  std::string dir;
  Version version;
};

// cgroup v1 writes "no limit" as the largest page count whose bytes fit a signed 64-bit number
// (9223372036854771712 with pages of 4 KiB): whatever lies past 2^62 is that.
constexpr std::uint64_t v1_no_limit = std::uint64_t{1} << 62;

// The lines of a small file, one at a time, in one buffer that grows to the longest.
class Lines {
 public:
  explicit Lines(const std::string& path) : file_(std::fopen(path.c_str(), "re")) {}
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  ~Lines() {
    std::free(line_);
    if (file_) std::fclose(file_);
  }

  bool next(std::string_view& line) {
    if (!file_) return false;
    const ssize_t size = getline(&line_, &capacity_, file_);
    if (size < 0) return false;
    line = std::string_view(line_, static_cast<std::size_t>(size));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return true;
  }

 private:
  std::FILE* file_;
  char* line_ = nullptr;
  std::size_t capacity_ = 0;
};

// The number that the file holds; nothing when it is missing or holds none ("max").
std::optional<std::uint64_t> read_count(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  unsigned long long value = 0;
  const bool read = std::fscanf(f, "%llu", &value) == 1;
  std::fclose(f);
  return read ? std::optional<std::uint64_t>(value) : std::nullopt;
}

// The page cache of a level that the kernel reclaims first. v1 counts its usage over the
// cgroups below too, and so does its "total_" line; v2 counts both that way.
std::uint64_t reclaimable(const std::string& level, CgroupLevel::Version version) {
  std::uint64_t own = 0, total = 0;
  bool has_total = false;
  Lines lines(level + "/memory.stat");
  std::string_view line;
  while (lines.next(line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    const bool is_total = version == CgroupLevel::v1 && key == "total_inactive_file";
    if (!is_total && key != "inactive_file") continue;
    const std::string_view value = line.substr(space + 1);
    std::from_chars(value.data(), value.data() + value.size(), is_total ? total : own);
    has_total = has_total || is_total;
  }
  return has_total ? total : own;
}

// What is left at one level; nothing when it has no limit.
std::optional<std::uint64_t> level_left(const std::string& level, CgroupLevel::Version version) {
  const bool v1 = version == CgroupLevel::v1;
  const std::optional<std::uint64_t> limit = read_count(level + (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
  if (!limit || (v1 && *limit >= v1_no_limit)) return std::nullopt;
  const std::uint64_t usage = read_count(level + (v1 ? "/memory.usage_in_bytes" : "/memory.current")).value_or(0);
  const std::uint64_t cache = reclaimable(level, version);
  const std::uint64_t used = usage > cache ? usage - cache : 0;
  return *limit > used ? *limit - used : 0;
}

// A path as the mount table writes it, with space, tab, newline and backslash as octal escapes.
void append_unescaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto octal = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
}

// Whether the comma-separated `list` holds `word`.
bool lists(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    if (list.substr(0, comma) == word) return true;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

// The process's cgroup within a hierarchy, relative to the root of its mount: "" at that root,
// "/a/b" below it; nothing when the mount does not hold it (another namespace's part of the tree).
std::optional<std::string_view> below_mount(std::string_view path, std::string_view mount_root) {
  if (mount_root == "/") return path == "/" ? std::string_view() : path;
  if (path.substr(0, mount_root.size()) != mount_root) return std::nullopt;
  path.remove_prefix(mount_root.size());
  if (!path.empty() && path.front() != '/') return std::nullopt;  // "/a" is not above "/ab"
  return path;
}

std::optional<std::uint64_t> tighter(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The levels of a hierarchy from the process's cgroup, the directory `level`, up to the root of
// its mount, the first `mount` characters of it: a limit on any ancestor bounds the process too.
void add_walk_up(std::vector<CgroupLevel>& levels, std::string level, std::size_t mount, CgroupLevel::Version version) {
  while (true) {
    levels.push_back({level, version});
    if (level.size() <= mount) return;
    const std::size_t slash = level.rfind('/');
    level.resize(slash == std::string::npos || slash < mount ? mount : slash);
  }
}

// The whole of a small file; empty when it cannot be read.
std::string read_text(const std::string& path) {
  std::string text;
  Lines lines(path);
  std::string_view line;
  while (lines.next(line)) (text += line) += '\n';
  return text;
}

// The levels of each memory hierarchy mounted (cgroup v2, or v1 with the memory controller) from
// the process's own cgroup up to the root of the mount, for the cgroup list `listed` (the text of
// `files.cgroup`): the process's path mapped onto each mount whose root holds it.
std::vector<CgroupLevel> cgroup_levels(std::string_view listed, const CgroupFiles& files) {
  // "hierarchy-ID:controller-list:cgroup-path" lines: v1's memory hierarchy lists "memory", v2's
  // single one is "0::path".
  std::string_view v1_path, v2_path;
  for (std::string_view rest = listed; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (line.substr(0, first) == "0" && controllers.empty())
      v2_path = line.substr(second + 1);
    else if (lists(controllers, "memory"))
      v1_path = line.substr(second + 1);
  }
  std::vector<CgroupLevel> levels;
  if (v1_path.empty() && v2_path.empty()) return levels;

  // Mount table lines: "id parent major:minor root mount-point options [optional fields] -
  // type source super-options".
  Lines lines(files.mountinfo);
  std::string_view line;
  while (lines.next(line)) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view fields[5];
    std::string_view head = line.substr(0, dash);
    for (std::string_view& field : fields) {
      const std::size_t end = std::min(head.find(' '), head.size());
      field = head.substr(0, end);
      head.remove_prefix(std::min(end + 1, head.size()));
    }
    const std::string_view tail = line.substr(dash + 3);
    const std::string_view type = tail.substr(0, std::min(tail.find(' '), tail.size()));
    const std::size_t options = tail.rfind(' ');
    const std::string_view super_options = options == std::string_view::npos ? "" : tail.substr(options + 1);
    CgroupLevel::Version version;
    std::string_view path;
    if (type == "cgroup2" && !v2_path.empty()) {
      version = CgroupLevel::v2;
      path = v2_path;
    } else if (type == "cgroup" && !v1_path.empty() && lists(super_options, "memory")) {
      version = CgroupLevel::v1;
      path = v1_path;
    } else {
      continue;
    }
    std::string mount_root;
    append_unescaped(mount_root, fields[3]);
    const std::optional<std::string_view> relative = below_mount(path, mount_root);
    if (!relative) continue;
    std::string level(files.root);
    append_unescaped(level, fields[4]);
    const std::size_t mount = level.size();
    level += *relative;
    add_walk_up(levels, std::move(level), mount, version);
  }
  return levels;
}

}  // namespace

struct CgroupMemory::Layout {
  std::string listed;
  std::vector<CgroupLevel> levels;
};

std::optional<std::uint64_t> CgroupMemory::left() const noexcept {
  try {
    std::string listed = read_text(files_.cgroup);
    // Never waits: a layout being replaced, or a lock that a fork's child inherited held, only
    // costs this call the mount table.
    std::shared_ptr<const Layout> layout;
    if (const std::unique_lock lock(mutex_, std::try_to_lock); lock.owns_lock()) layout = layout_;
    if (!layout || layout->listed != listed) {
      auto levels = cgroup_levels(listed, files_);
      layout = std::make_shared<const Layout>(Layout{std::move(listed), std::move(levels)});
      if (const std::unique_lock lock(mutex_, std::try_to_lock); lock.owns_lock()) layout_ = layout;
    }
    std::optional<std::uint64_t> left;
    for (const CgroupLevel& level : layout->levels) left = tighter(left, level_left(level.dir, level.version));
    return left;
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // no room for a path: the other bounds decide
  }
}

std::optional<std::uint64_t> cgroup_memory_left() noexcept {
  static const CgroupMemory process;
  return process.left();
}
