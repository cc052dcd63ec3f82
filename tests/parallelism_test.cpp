#include "platform/parallelism.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace connserver {
namespace {

namespace fs = std::filesystem;

// A directory tree standing in for "/", removed when the test ends.
class FixtureRoot {
 public:
  FixtureRoot() {
    std::string templ = (fs::temp_directory_path() / "parallelism_test.XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) {
      path_ = templ;
    }
  }
  ~FixtureRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  FixtureRoot(const FixtureRoot&) = delete;
  FixtureRoot& operator=(const FixtureRoot&) = delete;

  const std::string& Path() const { return path_; }

  // Writes `contents` to root/relative, making the directories on the way.
  bool Write(const std::string& relative, const std::string& contents) const {
    const fs::path file = fs::path(path_) / relative;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
      return false;
    }
    std::ofstream out(file);
    out << contents;
    return static_cast<bool>(out);
  }

  bool MakeDir(const std::string& relative) const {
    std::error_code ec;
    fs::create_directories(fs::path(path_) / relative, ec);
    return !ec;
  }

 private:
  std::string path_;
};

// mountinfo lines as this kernel writes them.
const std::string kV2Mount = "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
                             "rw,nsdelegate,memory_recursiveprot\n";
const std::string kV1CpuMount = "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:13 - "
                                "cgroup cgroup rw,cpu,cpuacct\n";
const std::string kV1OtherMounts =
    "32 23 0:29 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuset rw,relatime shared:14 - cgroup cgroup rw,cpuset\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:15 - cgroup cgroup rw,memory\n"
    "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime shared:16 - cgroup cgroup rw,xattr,name=systemd\n";
const std::string kHybridUnified = "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:10 - cgroup2 cgroup2 rw\n";

struct QuotaCase {
  const char* name;
  std::string selfCgroup;  // empty: the file is missing (so too for mountinfo)
  std::string mountinfo;
  std::vector<std::pair<std::string, std::string>> files;
  double wantQuota;
};

TEST(ReadParallelism, QuotaFromFixtureTrees) {
  const std::string v2 = "sys/fs/cgroup/";
  const std::string v1 = "sys/fs/cgroup/cpu,cpuacct/";
  const QuotaCase cases[] = {
      {"v2 no quota",
       "0::/system.slice/app.service\n",
       kV2Mount,
       {{v2 + "system.slice/app.service/cpu.max", "max 100000\n"}, {v2 + "system.slice/cpu.max", "max 100000\n"}},
       0},
      {"v2 quota of 1.5 CPUs",
       "0::/system.slice/app.service\n",
       kV2Mount,
       {{v2 + "system.slice/app.service/cpu.max", "150000 100000\n"}, {v2 + "system.slice/cpu.max", "max 100000\n"}},
       1.5},
      {"v2 parent tighter than the leaf",
       "0::/kubepods/pod1/ctr\n",
       kV2Mount,
       {{v2 + "kubepods/pod1/ctr/cpu.max", "200000 100000\n"},
        {v2 + "kubepods/pod1/cpu.max", "50000 100000\n"},
        {v2 + "kubepods/cpu.max", "max 100000\n"}},
       0.5},
      {"v2 leaf tighter than the parent, other periods",
       "0::/a/b\n",
       kV2Mount,
       {{v2 + "a/b/cpu.max", "25000 50000\n"}, {v2 + "a/cpu.max", "300000 100000\n"}},
       0.5},
      {"v2 quota only on the grandparent; the middle has no cpu.max",
       "0::/a/b/c\n",
       kV2Mount,
       {{v2 + "a/b/c/cpu.max", "max 100000\n"}, {v2 + "a/cpu.max", "100000 100000\n"}},
       1},
      {"v2 root cgroup, which has no cpu.max", "0::/\n", kV2Mount, {}, 0},
      {"v2 container: cgroup namespace, mount root is its own cgroup",
       "0::/\n",
       "1000 900 0:40 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup rw,nsdelegate\n",
       {{v2 + "cpu.max", "100000 100000\n"}},
       1},
      {"v1 quota with cpu,cpuacct combined",
       "12:pids:/docker/abc\n4:cpu,cpuacct:/docker/abc\n3:cpuset:/docker/abc\n1:name=systemd:/docker/abc\n0::/\n",
       kV1OtherMounts + kV1CpuMount,
       {{v1 + "docker/abc/cpu.cfs_quota_us", "200000\n"},
        {v1 + "docker/abc/cpu.cfs_period_us", "100000\n"},
        {v1 + "docker/cpu.cfs_quota_us", "-1\n"},
        {v1 + "docker/cpu.cfs_period_us", "100000\n"},
        {v1 + "cpu.cfs_quota_us", "-1\n"},
        {v1 + "cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 no quota (-1)",
       "4:cpu,cpuacct:/user.slice\n",
       kV1OtherMounts + kV1CpuMount,
       {{v1 + "user.slice/cpu.cfs_quota_us", "-1\n"},
        {v1 + "user.slice/cpu.cfs_period_us", "100000\n"},
        {v1 + "cpu.cfs_quota_us", "-1\n"},
        {v1 + "cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 cpu and cpuacct mounted apart",
       "2:cpuacct:/x\n1:cpu:/x\n",
       "33 32 0:30 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
       "34 32 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {{"sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "75000\n"},
        {"sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpuacct/x/cpu.cfs_quota_us", "10000\n"},
        {"sys/fs/cgroup/cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       0.75},
      {"v1 container: the mount's root is the container's cgroup",
       "4:cpu,cpuacct:/docker/abc\n",
       "500 400 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n",
       {{v1 + "cpu.cfs_quota_us", "50000\n"}, {v1 + "cpu.cfs_period_us", "100000\n"}},
       0.5},
      {"v1 the mount's root is a parent of the cgroup",
       "4:cpu,cpuacct:/docker/abc/inner\n",
       "500 400 0:30 /docker /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n",
       {{v1 + "abc/inner/cpu.cfs_quota_us", "-1\n"},
        {v1 + "abc/inner/cpu.cfs_period_us", "100000\n"},
        {v1 + "abc/cpu.cfs_quota_us", "30000\n"},
        {v1 + "abc/cpu.cfs_period_us", "100000\n"}},
       0.3},
      {"v1 path outside the mount's root: the mount point itself",
       "4:cpu,cpuacct:/elsewhere\n",
       "500 400 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
       {{v1 + "cpu.cfs_quota_us", "150000\n"}, {v1 + "cpu.cfs_period_us", "100000\n"}},
       1.5},
      {"v1 the walk stops at the mount point",
       "1:cpu:/a\n",
       "34 32 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {{"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu.cfs_quota_us", "10000\n"},
        {"sys/fs/cgroup/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 mount point with an escaped space",
       "1:cpu:/a\n",
       "34 32 0:31 / /sys/fs/cgroup/my\\040cpu rw - cgroup cgroup rw,cpu\n",
       {{"sys/fs/cgroup/my cpu/a/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/my cpu/a/cpu.cfs_period_us", "100000\n"}},
       1},
      {"hybrid: the v1 cpu controller wins over the unified hierarchy",
       "4:cpu,cpuacct:/svc\n0::/svc\n",
       kV1OtherMounts + kV1CpuMount + kHybridUnified,
       {{v1 + "svc/cpu.cfs_quota_us", "100000\n"},
        {v1 + "svc/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/svc/cpu.max", "50000 100000\n"}},
       1},
      {"hybrid: no v1 quota means none, whatever the unified tree holds",
       "4:cpu,cpuacct:/svc\n0::/svc\n",
       kV1OtherMounts + kV1CpuMount + kHybridUnified,
       {{v1 + "svc/cpu.cfs_quota_us", "-1\n"},
        {v1 + "svc/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/svc/cpu.max", "50000 100000\n"}},
       0},
      {"hybrid without a visible cpu mount falls back to v2",
       "4:cpu,cpuacct:/svc\n0::/svc\n",
       kV1OtherMounts + kHybridUnified,
       {{"sys/fs/cgroup/unified/svc/cpu.max", "50000 100000\n"}},
       0.5},
      {"missing /proc/self/cgroup", "", kV2Mount, {{v2 + "cpu.max", "50000 100000\n"}}, 0},
      {"missing mountinfo", "0::/a\n", "", {{v2 + "a/cpu.max", "50000 100000\n"}}, 0},
      {"missing cgroup directory", "0::/gone\n", kV2Mount, {}, 0},
      {"missing v1 period file",
       "1:cpu:/a\n",
       "34 32 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {{"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "50000\n"}},
       0},
      {"no cgroup mount at all", "0::/a\n", kV1OtherMounts, {{v2 + "a/cpu.max", "50000 100000\n"}}, 0},
      {"garbage cpu.max", "0::/a\n", kV2Mount, {{v2 + "a/cpu.max", "fifty thousand\n"}}, 0},
      {"cpu.max with one field", "0::/a\n", kV2Mount, {{v2 + "a/cpu.max", "50000\n"}}, 0},
      {"cpu.max with trailing junk", "0::/a\n", kV2Mount, {{v2 + "a/cpu.max", "50000x 100000\n"}}, 0},
      {"cpu.max with a zero period", "0::/a\n", kV2Mount, {{v2 + "a/cpu.max", "50000 0\n"}}, 0},
      {"cpu.max negative", "0::/a\n", kV2Mount, {{v2 + "a/cpu.max", "-50000 100000\n"}}, 0},
      {"garbage in a leaf, a quota in the parent",
       "0::/a/b\n",
       kV2Mount,
       {{v2 + "a/b/cpu.max", "\x01\x02\n"}, {v2 + "a/cpu.max", "100000 100000\n"}},
       1},
      {"garbage v1 quota",
       "1:cpu:/a\n",
       "34 32 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {{"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "12x\n"}, {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       0},
      {"garbage /proc/self/cgroup", "nonsense\n:::\n", kV2Mount, {{v2 + "cpu.max", "50000 100000\n"}}, 0},
      {"garbage mountinfo", "0::/a\n", "- - -\nnot a mount\n", {{v2 + "a/cpu.max", "50000 100000\n"}}, 0},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRoot root;
    ASSERT_FALSE(root.Path().empty());
    if (!c.selfCgroup.empty()) {
      ASSERT_TRUE(root.Write("proc/self/cgroup", c.selfCgroup));
    }
    if (!c.mountinfo.empty()) {
      ASSERT_TRUE(root.Write("proc/self/mountinfo", c.mountinfo));
    }
    // Every mount point exists, as it does on a real machine.
    ASSERT_TRUE(root.MakeDir("sys/fs/cgroup"));
    for (const auto& [path, contents] : c.files) {
      ASSERT_TRUE(root.Write(path, contents));
    }
    const Parallelism p = ReadParallelism(root.Path(), 8);
    EXPECT_EQ(p.affinityCpus, 8);
    EXPECT_DOUBLE_EQ(p.quotaCpus, c.wantQuota);
  }
}

TEST(ReadParallelism, MissingRootIsUnknown) {
  const Parallelism p = ReadParallelism("/nonexistent/parallelism_test", 3);
  EXPECT_EQ(p.affinityCpus, 3);
  EXPECT_EQ(p.quotaCpus, 0);
  EXPECT_EQ(p.Effective(), 3);
}

TEST(Parallelism, EffectiveIsTheSmallerKnownLimit) {
  const struct {
    int affinity;
    double quota;
    double want;
  } cases[] = {
      {1, 2, 1},      // affinity smaller than the quota
      {8, 1.5, 1.5},  // quota smaller than the affinity
      {4, 4, 4},
      {4, 0, 4},    // no quota
      {0, 0.5, 0.5},  // affinity unknown
      {0, 0, 0},    // nothing known
  };
  for (const auto& c : cases) {
    const Parallelism p{c.affinity, c.quota};
    EXPECT_DOUBLE_EQ(p.Effective(), c.want) << "affinity " << c.affinity << ", quota " << c.quota;
  }
}

TEST(ReadParallelism, AffinityOnThisMachine) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const Parallelism p = ReadParallelism();
  EXPECT_EQ(p.affinityCpus, CPU_COUNT(&set));
  EXPECT_GE(p.quotaCpus, 0);
  EXPECT_GT(p.Effective(), 0);
}

TEST(ReadParallelism, AffinityFollowsANarrowedMask) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::size_t first = CPU_SETSIZE;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && first == CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      first = cpu;
    }
  }
  ASSERT_LT(first, std::size_t{CPU_SETSIZE});
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const int seen = ReadParallelism().affinityCpus;
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace connserver
