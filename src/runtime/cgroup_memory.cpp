#include "runtime/cgroup_memory.hpp"

#include "runtime/never_destroyed.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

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

// The page cache of a level that the kernel can reclaim before it kills anything: its file pages,
// active and inactive, that are clean and mapped by no process. Dirty pages and those under
// writeback have to be written first, which the limit does not wait for; mapped ones are a
// program's code and data, faulted back in as soon as they go. v1 counts its usage over the
// cgroups below too, and so do its "total_" lines; v2 counts both that way. Shared memory is
// swap-backed and none of these.
std::uint64_t reclaimable(const std::string& level, CgroupLevel::Version version) {
  // The lines read, v2's names first: the file pages, then what of them cannot go at once.
  struct Key {
    std::string_view v2, v1;
    bool kept;
  };
  static constexpr Key keys[] = {{"active_file", "active_file", false},
                                 {"inactive_file", "inactive_file", false},
                                 {"file_dirty", "dirty", true},
                                 {"file_writeback", "writeback", true},
                                 {"file_mapped", "mapped_file", true}};
  constexpr std::size_t count = std::size(keys);
  std::uint64_t own[count] = {}, total[count] = {};
  bool has_total = false;
  Lines lines(level + "/memory.stat");
  std::string_view line;
  while (lines.next(line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view key = line.substr(0, space);
    const bool is_total = version == CgroupLevel::v1 && key.starts_with("total_");
    if (is_total) key.remove_prefix(6);
    for (std::size_t k = 0; k < count; ++k) {
      if (key != (version == CgroupLevel::v1 ? keys[k].v1 : keys[k].v2)) continue;
      const std::string_view value = line.substr(space + 1);
      std::from_chars(value.data(), value.data() + value.size(), is_total ? total[k] : own[k]);
      has_total = has_total || is_total;
    }
  }
  const std::uint64_t* read = has_total ? total : own;
  std::uint64_t file = 0, kept = 0;
  for (std::size_t k = 0; k < count; ++k) (keys[k].kept ? kept : file) += read[k];
  return file > kept ? file - kept : 0;
}

// What is left at one level; nothing when it has no limit. The page cache is read only where what
// is left without it falls short of `enough`.
std::optional<std::uint64_t> level_left(const std::string& level, CgroupLevel::Version version, std::uint64_t enough) {
  const bool v1 = version == CgroupLevel::v1;
  const std::optional<std::uint64_t> limit = read_count(level + (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
  if (!limit || (v1 && *limit >= v1_no_limit)) return std::nullopt;
  const std::uint64_t usage = read_count(level + (v1 ? "/memory.usage_in_bytes" : "/memory.current")).value_or(0);
  if (*limit > usage && *limit - usage >= enough) return *limit - usage;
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

// Whether the cgroup directory `dir` lists this process.
bool holds_this_process(const std::string& dir) {
  const std::string pid = std::to_string(getpid());
  Lines lines(dir + "/cgroup.procs");
  std::string_view line;
  while (lines.next(line))
    if (line == pid) return true;
  return false;
}

// The directories `depth` levels below `dir`.
void directories_below(const std::string& dir, std::size_t depth, std::vector<std::string>& found) {
  if (depth == 0) {
    found.push_back(dir);
    return;
  }
  // The error_code overloads throughout: a directory that cannot be read, or that changes under the
  // walk, is one without cgroups below it, never an exception out of a check that must not throw.
  std::error_code error;
  std::filesystem::directory_iterator entry(dir, error);
  for (const std::filesystem::directory_iterator end; !error && entry != end; entry.increment(error)) {
    std::error_code kind_error;
    if (entry->is_directory(kind_error) && !entry->is_symlink(kind_error))
      directories_below(entry->path().string(), depth - 1, found);
  }
}

// The process's cgroup below `mount_point` when the mount's root lies above the root of the
// process's cgroup namespace: a namespace made after the hierarchy was mounted writes that root as
// "/.." once per level between them, and the process's cgroup relative to its own root, which the
// mount table does not name (a root written with a path down after the "..", a sibling's, does not
// hold the process). Its directory is the one that many levels below the mount point, with the
// process's path after it, that lists the process; where none does (the files are read from
// another namespace of pids), every such directory, so that the tightest limit that can be read
// still bounds it.
std::vector<std::string> outside_namespace(std::string_view path, std::string_view mount_root,
                                           const std::string& mount_point) {
  std::size_t up = 0;
  for (std::string_view rest = mount_root; !rest.empty();) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view part = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (part == "..")
      ++up;
    else if (!part.empty())
      return {};
  }
  std::vector<std::string> found;
  directories_below(mount_point, up, found);
  const std::string below = path == "/" ? std::string() : std::string(path);
  for (std::string& dir : found) dir += below;
  std::erase_if(found, [](const std::string& dir) {
    std::error_code error;
    return !std::filesystem::is_directory(dir, error);
  });
  if (const auto own = std::find_if(found.begin(), found.end(), holds_this_process); own != found.end())
    return {*own};
  return found;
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
    std::string mount_point(files.root);
    append_unescaped(mount_point, fields[4]);
    if (mount_root.starts_with("/..")) {
      for (std::string& own : outside_namespace(path, mount_root, mount_point))
        add_walk_up(levels, std::move(own), mount_point.size(), version);
      continue;
    }
    const std::optional<std::string_view> relative = below_mount(path, mount_root);
    if (!relative) continue;
    add_walk_up(levels, mount_point + std::string(*relative), mount_point.size(), version);
  }
  // The walks up from several directories meet.
  std::sort(levels.begin(), levels.end(), [](const CgroupLevel& a, const CgroupLevel& b) { return a.dir < b.dir; });
  levels.erase(std::unique(levels.begin(), levels.end(),
                           [](const CgroupLevel& a, const CgroupLevel& b) { return a.dir == b.dir; }),
               levels.end());
  return levels;
}

}  // namespace

struct CgroupMemory::Layout {
  std::string listed;
  std::vector<CgroupLevel> levels;
};

std::optional<std::uint64_t> CgroupMemory::left(std::uint64_t enough) const noexcept {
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
    for (const CgroupLevel& level : layout->levels) left = tighter(left, level_left(level.dir, level.version, enough));
    return left;
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // no room for a path: the other bounds decide
  }
}

std::optional<std::uint64_t> cgroup_memory_left(std::uint64_t enough) noexcept {
  try {
    // Never destroyed: a thread that checks a run's memory as the program ends reads it after the
    // exit handlers.
    static const NeverDestroyed<CgroupMemory> process;
    return process->left(enough);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // no room for its paths: the other bounds decide, and the next call tries again
  }
}
