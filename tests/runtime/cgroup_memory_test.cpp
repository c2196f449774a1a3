#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cgroup_memory.hpp"
#include "test_util.hpp"

namespace {

constexpr std::uint64_t mib = 1 << 20;

std::string bytes(std::uint64_t count) { return std::to_string(count) + "\n"; }

// The mount table's lines for the mounts of the fixtures (`root`, the mount point, below " - ").
const std::string v2_mount = "30 23 0:26 / /fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string v1_mount = "36 32 0:33 / /fs/memory rw,relatime shared:16 - cgroup cgroup rw,blkio,memory\n";
const std::string cpu_mount = "33 32 0:30 / /fs/cpu rw,relatime shared:12 - cgroup cgroup rw,cpu,cpuacct\n";
const std::string v1_none = "9223372036854771712\n";  // what v1 writes for no limit

// A fixture tree in a fresh directory, removed with it: "proc/cgroup" and "proc/mountinfo" for the
// process, the mount points below.
class Tree {
 public:
  Tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lucerna_cgroup_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    dir_ = pattern;
  }
  ~Tree() { std::filesystem::remove_all(dir_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  void write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories((dir_ / path).parent_path());
    std::ofstream(dir_ / path) << text;
  }
  void remove(const std::string& path) const { std::filesystem::remove(dir_ / path); }
  CgroupFiles files() const {
    return {(dir_ / "proc/cgroup").string(), (dir_ / "proc/mountinfo").string(), dir_.string()};
  }

 private:
  std::filesystem::path dir_;
};

struct CgroupCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // by their path below the tree
  std::optional<std::uint64_t> left;
};

void PrintTo(const CgroupCase& c, std::ostream* out) { *out << c.name; }

class CgroupMemoryLevels : public testing::TestWithParam<CgroupCase> {};

}  // namespace

TEST_P(CgroupMemoryLevels, LeaveWhatTheTightestLeaves) {
  const Tree tree;
  for (const auto& [path, text] : GetParam().files) tree.write(path, text);
  EXPECT_EQ(CgroupMemory(tree.files()).left(), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    CgroupTrees, CgroupMemoryLevels,
    testing::Values(
        // The process's own level allows more than its parent has left: the parent bounds it.
        CgroupCase{"V2TighterLimitOnAnAncestor",
                   {{"proc/cgroup", "0::/a/b\n"},
                    {"proc/mountinfo", v2_mount},
                    {"fs/cgroup/a/memory.max", bytes(1024 * mib)},
                    {"fs/cgroup/a/memory.current", bytes(600 * mib)},
                    {"fs/cgroup/a/b/memory.max", bytes(2048 * mib)},
                    {"fs/cgroup/a/b/memory.current", bytes(500 * mib)}},
                   424 * mib},
        CgroupCase{"V2MaxIsNoLimit",
                   {{"proc/cgroup", "0::/a/b\n"},
                    {"proc/mountinfo", v2_mount},
                    {"fs/cgroup/a/memory.max", "max\n"},
                    {"fs/cgroup/a/memory.current", bytes(5000 * mib)},
                    {"fs/cgroup/a/b/memory.max", "max\n"}},
                   std::nullopt},
        CgroupCase{"V2InactiveFileCountsAsLeft",
                   {{"proc/cgroup", "0::/a\n"},
                    {"proc/mountinfo", v2_mount},
                    {"fs/cgroup/a/memory.max", bytes(1024 * mib)},
                    {"fs/cgroup/a/memory.current", bytes(900 * mib)},
                    {"fs/cgroup/a/memory.stat", "anon 600\nfile 300\nactive_file 0\ninactive_file " +
                                                    std::to_string(200 * mib) + "\nunevictable 0\n"}},
                   324 * mib},
        // Active page cache goes too before anything is killed; what has to be written first, or is
        // mapped by a process, does not.
        CgroupCase{"V2CleanUnmappedFilePagesCountAsLeft",
                   {{"proc/cgroup", "0::/a\n"},
                    {"proc/mountinfo", v2_mount},
                    {"fs/cgroup/a/memory.max", bytes(1024 * mib)},
                    {"fs/cgroup/a/memory.current", bytes(1000 * mib)},
                    {"fs/cgroup/a/memory.stat", "anon 100\nactive_file " + std::to_string(500 * mib) +
                                                    "\ninactive_file " + std::to_string(400 * mib) +
                                                    "\nfile_mapped " + std::to_string(30 * mib) +
                                                    "\nfile_dirty " + std::to_string(20 * mib) +
                                                    "\nfile_writeback " + bytes(10 * mib)}},
                   864 * mib},
        CgroupCase{"V2InactiveFileNeverBeyondTheLimit",
                   {{"proc/cgroup", "0::/a\n"},
                    {"proc/mountinfo", v2_mount},
                    {"fs/cgroup/a/memory.max", bytes(1024 * mib)},
                    {"fs/cgroup/a/memory.current", bytes(100 * mib)},
                    {"fs/cgroup/a/memory.stat", "inactive_file " + bytes(300 * mib)}},
                   1024 * mib},
        CgroupCase{"V2UsageAboveTheLimitLeavesNothing",
                   {{"proc/cgroup", "0::/a\n"},
                    {"proc/mountinfo", v2_mount},
                    {"fs/cgroup/a/memory.max", bytes(1024 * mib)},
                    {"fs/cgroup/a/memory.current", bytes(1100 * mib)}},
                   0},
        // A container's namespace: its own cgroup is the root of the mount.
        CgroupCase{"V2ProcessAtTheMountRoot",
                   {{"proc/cgroup", "0::/\n"},
                    {"proc/mountinfo", v2_mount},
                    {"fs/cgroup/memory.max", bytes(1024 * mib)},
                    {"fs/cgroup/memory.current", bytes(24 * mib)}},
                   1000 * mib},
        // A mount of /kubepods/pod1 holds the process's /kubepods/pod1/ctr as ctr; the walk ends at
        // the mount point, which is pod1. The same path below the mount point is another cgroup.
        CgroupCase{"V2MountWhoseRootIsNotSlash",
                   {{"proc/cgroup", "0::/kubepods/pod1/ctr\n"},
                    {"proc/mountinfo", "30 23 0:26 /kubepods/pod1 /fs/cgroup rw - cgroup2 cgroup2 rw\n"},
                    {"fs/cgroup/memory.max", bytes(512 * mib)},
                    {"fs/cgroup/memory.current", bytes(100 * mib)},
                    {"fs/cgroup/ctr/memory.max", "max\n"},
                    {"fs/cgroup/kubepods/pod1/ctr/memory.max", bytes(mib)}},
                   412 * mib},
        // /kubepods is no ancestor of /kubepods2/x: the mount does not hold the process.
        CgroupCase{"V2MountThatDoesNotHoldTheProcess",
                   {{"proc/cgroup", "0::/kubepods2/x\n"},
                    {"proc/mountinfo", "30 23 0:26 /kubepods /fs/cgroup rw - cgroup2 cgroup2 rw\n"},
                    {"fs/cgroup/memory.max", bytes(mib)}},
                   std::nullopt},
        CgroupCase{"V2MountPointWithAnEscapedSpace",
                   {{"proc/cgroup", "0::/a\n"},
                    {"proc/mountinfo", "30 23 0:26 / /fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n"},
                    {"fs/my cgroup/a/memory.max", bytes(1024 * mib)},
                    {"fs/my cgroup/a/memory.current", bytes(24 * mib)}},
                   1000 * mib},
        // The hierarchical inactive page cache, not the level's own, beside the hierarchical usage.
        CgroupCase{"V1TighterLimitOnAnAncestorWithTotalInactiveFile",
                   {{"proc/cgroup", "5:cpu,cpuacct:/a/b\n4:blkio,memory:/a/b\n0::/\n"},
                    {"proc/mountinfo", cpu_mount + v1_mount},
                    {"fs/memory/memory.limit_in_bytes", v1_none},
                    {"fs/memory/a/memory.limit_in_bytes", bytes(1024 * mib)},
                    {"fs/memory/a/memory.usage_in_bytes", bytes(700 * mib)},
                    {"fs/memory/a/memory.stat", "cache 5\ninactive_file " + std::to_string(10 * mib) +
                                                    "\ntotal_inactive_file " + bytes(100 * mib)},
                    {"fs/memory/a/b/memory.limit_in_bytes", v1_none},
                    {"fs/memory/a/b/memory.usage_in_bytes", bytes(600 * mib)},
                    {"fs/cpu/a/b/memory.limit_in_bytes", bytes(mib)}},
                   424 * mib},
        CgroupCase{"V1TotalFilePagesLessDirtyWritebackAndMapped",
                   {{"proc/cgroup", "4:memory:/a\n"},
                    {"proc/mountinfo", v1_mount},
                    {"fs/memory/a/memory.limit_in_bytes", bytes(1024 * mib)},
                    {"fs/memory/a/memory.usage_in_bytes", bytes(1000 * mib)},
                    {"fs/memory/a/memory.stat", "active_file 7\ndirty 3\ntotal_active_file " +
                                                    std::to_string(600 * mib) + "\ntotal_inactive_file " +
                                                    std::to_string(200 * mib) + "\ntotal_mapped_file " +
                                                    std::to_string(40 * mib) + "\ntotal_dirty " +
                                                    std::to_string(50 * mib) + "\ntotal_writeback " + bytes(10 * mib)}},
                   724 * mib},
        CgroupCase{"V1NearTwoToTheSixtyThreeIsNoLimit",
                   {{"proc/cgroup", "4:memory:/a\n"},
                    {"proc/mountinfo", v1_mount},
                    {"fs/memory/memory.limit_in_bytes", v1_none},
                    {"fs/memory/a/memory.limit_in_bytes", v1_none},
                    {"fs/memory/a/memory.usage_in_bytes", bytes(600 * mib)}},
                   std::nullopt},
        // A cgroup v2 tree beside v1's memory controller: the tighter counts.
        CgroupCase{"V1AndV2TheTighter",
                   {{"proc/cgroup", "4:memory:/a\n0::/b\n"},
                    {"proc/mountinfo", v1_mount + v2_mount},
                    {"fs/memory/a/memory.limit_in_bytes", bytes(1024 * mib)},
                    {"fs/memory/a/memory.usage_in_bytes", bytes(224 * mib)},
                    {"fs/cgroup/b/memory.max", bytes(512 * mib)},
                    {"fs/cgroup/b/memory.current", bytes(212 * mib)}},
                   300 * mib},
        CgroupCase{"NoMemoryControllerMounted",
                   {{"proc/cgroup", "5:cpu,cpuacct:/a\n"},
                    {"proc/mountinfo", cpu_mount},
                    {"fs/cpu/a/memory.limit_in_bytes", bytes(mib)}},
                   std::nullopt},
        CgroupCase{"NoFilesToRead", {}, std::nullopt}),
    [](const testing::TestParamInfo<CgroupCase>& info) { return info.param.name; });

// A limit changed (`docker update --memory`) counts at the next call; the mount table is read again
// only for a process that has moved to another cgroup.
TEST(CgroupMemory, ReadsTheLimitsAtEachCallAndTheMountTableOnceTheProcessHasMoved) {
  const Tree tree;
  tree.write("proc/cgroup", "0::/a\n");
  tree.write("proc/mountinfo", v2_mount);
  tree.write("fs/cgroup/a/memory.max", bytes(1024 * mib));
  tree.write("fs/cgroup/a/memory.current", bytes(24 * mib));
  tree.write("fs/cgroup/b/memory.max", bytes(512 * mib));
  tree.write("fs/cgroup/b/memory.current", bytes(12 * mib));
  const CgroupMemory memory(tree.files());
  EXPECT_EQ(memory.left(), 1000 * mib);
  tree.remove("proc/mountinfo");
  tree.write("fs/cgroup/a/memory.max", bytes(2048 * mib));
  EXPECT_EQ(memory.left(), 2024 * mib);
  tree.write("proc/mountinfo", v2_mount);
  tree.write("proc/cgroup", "0::/b\n");
  EXPECT_EQ(memory.left(), 500 * mib);
}

// A cgroup namespace made after the hierarchy was mounted: the process reads its cgroup as "/", and
// the mount's root as "/.." once per level above the namespace's root, which no file names. The
// process's own directory at that depth is the one that lists it; where none does, the tightest
// of those that can be read.
TEST(CgroupMemory, FindsTheProcessesCgroupBelowAMountFromOutsideItsNamespace) {
  const Tree tree;
  const std::string pid = std::to_string(getpid()) + "\n";
  tree.write("proc/cgroup", "4:memory:/\n");
  tree.write("proc/mountinfo", "36 32 0:33 /../.. /fs/memory rw,relatime - cgroup cgroup rw,memory\n");
  tree.write("fs/memory/a/memory.limit_in_bytes", bytes(2048 * mib));
  tree.write("fs/memory/a/memory.usage_in_bytes", bytes(1200 * mib));
  tree.write("fs/memory/a/x/memory.limit_in_bytes", bytes(512 * mib));
  tree.write("fs/memory/a/x/memory.usage_in_bytes", bytes(112 * mib));
  tree.write("fs/memory/a/x/cgroup.procs", "1\n" + pid);
  tree.write("fs/memory/b/y/memory.limit_in_bytes", bytes(64 * mib));
  tree.write("fs/memory/b/y/memory.usage_in_bytes", bytes(60 * mib));
  tree.write("fs/memory/b/y/cgroup.procs", "2\n");
  EXPECT_EQ(CgroupMemory(tree.files()).left(), 400 * mib);

  const Tree elsewhere;  // the same, read from another namespace of pids: no directory lists it
  elsewhere.write("proc/cgroup", "4:memory:/\n");
  elsewhere.write("proc/mountinfo", "36 32 0:33 /../.. /fs/memory rw,relatime - cgroup cgroup rw,memory\n");
  elsewhere.write("fs/memory/a/x/memory.limit_in_bytes", bytes(512 * mib));
  elsewhere.write("fs/memory/a/x/memory.usage_in_bytes", bytes(112 * mib));
  elsewhere.write("fs/memory/b/y/memory.limit_in_bytes", bytes(64 * mib));
  elsewhere.write("fs/memory/b/y/memory.usage_in_bytes", bytes(60 * mib));
  EXPECT_EQ(CgroupMemory(elsewhere.files()).left(), 4 * mib);

  // A sibling's root ("/../c") does not hold the process.
  const Tree sibling;
  sibling.write("proc/cgroup", "0::/\n");
  sibling.write("proc/mountinfo", "30 23 0:26 /../c /fs/cgroup rw - cgroup2 cgroup2 rw\n");
  sibling.write("fs/cgroup/memory.max", bytes(mib));
  sibling.write("fs/cgroup/memory.current", bytes(0));
  EXPECT_EQ(CgroupMemory(sibling.files()).left(), std::nullopt);
}

// The page cache is read only at a level where what is left without it falls short.
TEST(CgroupMemory, ReadsThePageCacheOnlyWhereTheRoomWithoutItIsShort) {
  const Tree tree;
  tree.write("proc/cgroup", "0::/a\n");
  tree.write("proc/mountinfo", v2_mount);
  tree.write("fs/cgroup/a/memory.max", bytes(1024 * mib));
  tree.write("fs/cgroup/a/memory.current", bytes(1000 * mib));
  tree.write("fs/cgroup/a/memory.stat", "inactive_file " + bytes(300 * mib));
  const CgroupMemory memory(tree.files());
  EXPECT_EQ(memory.left(24 * mib), 24 * mib);
  EXPECT_EQ(memory.left(25 * mib), 324 * mib);
}
