/*
 * Checks how the CPUs a process may use are worked out from its affinity mask and the CPU quota of
 * its cgroup, where a quota of 0 means none is known. Most cases write /proc and cgroup files
 * under a temporary directory and pass that as the root together with a fixed affinity count, so
 * the host's own limits play no part. One test makes real cgroups instead, moves a forked child
 * into them and gets the child's figure back over a pipe, skipping where the machine does not
 * allow it. The rest check how the two limits combine and compare the affinity with the kernel's
 * own answer.
 */
#include "platform/cpu/parallelism.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/unique_fd.hpp"
#include "tests/support/kernel_state.hpp"

namespace connserver {
namespace {

namespace fs = std::filesystem;

// A directory tree standing in for "/", removed when the test ends.
class FixtureRoot {
 public:
  // A constructor has no result to return, so a failed mkdtemp shows as an empty Path(). Callers
  // must check that before writing: with an empty root the relative paths would land in the
  // current directory. mkdtemp replaces the X's in place, which is why it gets the string's own
  // buffer.
  FixtureRoot() {
    std::string templ = (fs::temp_directory_path() / "parallelism_test.XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) {
      path_ = templ;
    }
  }
  ~FixtureRoot() {
    std::error_code ec;
    // The error_code overload reports a failed removal through `ec` instead of throwing out of the
    // destructor.
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same tree a second time, possibly while the other object is still
  // using it.
  FixtureRoot(const FixtureRoot&) = delete;
  FixtureRoot& operator=(const FixtureRoot&) = delete;

  const std::string& Path() const { return path_; }

  // Writes `contents` to root/relative, making the directories on the way.
  bool Write(const std::string& relative, const std::string& contents) const {
    // `relative` must not begin with '/': joining an absolute path with operator/ drops the left
    // side, and the file would go to the real file system rather than the fixture.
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
    // create_directories returns false for a directory that already exists, so success is judged
    // by `ec` alone.
    return !ec;
  }

 private:
  std::string path_;
};

// mountinfo lines as this kernel writes them.
const std::string kV2Mount = "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
                             "rw,nsdelegate,memory_recursiveprot\n";
// The fourth field is the mount's root within its hierarchy and the fifth is the mount point. What
// follows the lone '-' is the file system type, the source and the superblock options, and for v1
// those options name the controllers.
const std::string kV1CpuMount = "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:13 - "
                                "cgroup cgroup rw,cpu,cpuacct\n";
// None of these holds the cpu controller. The cpuset line is here because its name begins with
// "cpu": matching by prefix would pick the wrong hierarchy.
const std::string kV1OtherMounts =
    "32 23 0:29 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuset rw,relatime shared:14 - cgroup cgroup rw,cpuset\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:15 - cgroup cgroup rw,memory\n"
    "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime shared:16 - cgroup cgroup rw,xattr,name=systemd\n";
// A cgroup2 mount beside the v1 ones, at a mount point of its own, so a case can give the two
// hierarchies different quotas and show which one was read.
const std::string kHybridUnified = "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:10 - cgroup2 cgroup2 rw\n";

// One fixture tree and the quota it must give. Paths in `files` are relative to the fixture's
// root. `wantQuota` is in CPUs, quota divided by period, so "150000 100000" is 1.5; it is 0 both
// for no limit and for one that cannot be read.
struct QuotaCase {
  const char* name;
  std::string selfCgroup;  // empty: the file is missing (so too for mountinfo)
  std::string mountinfo;
  std::vector<std::pair<std::string, std::string>> files;
  double wantQuota;
};

// The answer is the tightest quota found from the process's cgroup up to the mount point. With
// "200000 100000" on the container and "50000 100000" on its parent it is min(2, 0.5) = 0.5. A
// level that says "max" or -1, has no file or holds garbage sets no bound, and the walk goes on
// above it. Where the mount's root is not "/", that root is taken off the cgroup path first:
// /docker/abc/inner under a mount rooted at /docker is looked up as abc/inner below the mount
// point.
TEST(ReadParallelism, QuotaFromFixtureTrees) {
  const std::string v2 = "sys/fs/cgroup/";
  const std::string v1 = "sys/fs/cgroup/cpu,cpuacct/";
  // As a host with many containers has: 1.5 MiB of mounts before the cgroup's.
  std::string manyMounts;
  // The loop ends on size, 3 * 2^19 = 1572864 bytes, and `i` only keeps the lines distinct. The
  // cgroup2 line is appended after all this, so a reader that stopped at 1 MiB would miss it and
  // report 0 instead of 0.5.
  for (int i = 0; manyMounts.size() < 3 * (1 << 19); ++i) {
    manyMounts += std::to_string(100 + i) + " 24 0:" + std::to_string(50 + i) + " / /run/containers/" +
                  std::to_string(i) + "/rootfs rw,relatime shared:" + std::to_string(i) + " - overlay overlay rw\n";
  }
  // Many cases plant a decoy, a valid quota in a place that must not be read, with a value that
  // would show in the result. In "the walk stops at the mount point" the directory above the mount
  // holds 10000/100000, so going one level too far gives 0.1 instead of 0. In the hybrid cases the
  // unified tree says 0.5 while the v1 controller says 1 or no limit, and v1 decides as long as
  // its cpu mount is visible. When adding a case, give each decoy a figure different from the
  // wanted one.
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
      {"v2 quota only at the mount's root, the process in a cgroup below it",
       "0::/init.scope\n",
       "1000 900 0:40 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup rw,nsdelegate\n",
       {{v2 + "init.scope/cpu.max", "max 100000\n"}, {v2 + "cpu.max", "150000 100000\n"}},
       1.5},
      {"v2 outside the cgroup namespace's root ('..')",
       "0::/../sibling\n",
       kV2Mount,
       {{"sys/fs/sibling/cpu.max", "50000 100000\n"}, {v2 + "cpu.max", "150000 100000\n"}},
       0},
      {"two cgroup2 mounts, the first without the process's cgroup",
       "0::/a\n",
       "30 24 0:30 / /run/other rw - cgroup2 cgroup2 rw\n" + kV2Mount,
       {{"run/other/cpu.max", "10000 100000\n"}, {v2 + "a/cpu.max", "200000 100000\n"}},
       2},
      {"two cgroup2 mounts, the first rooted elsewhere",
       "0::/a\n",
       "30 24 0:30 /b /run/other rw - cgroup2 cgroup2 rw\n" + kV2Mount,
       {{"run/other/cpu.max", "10000 100000\n"},
        {"run/other/a/cpu.max", "10000 100000\n"},
        {v2 + "a/cpu.max", "200000 100000\n"}},
       2},
      {"v2 path holding ':'", "0::/a:b\n", kV2Mount, {{v2 + "a:b/cpu.max", "50000 100000\n"}}, 0.5},
      {"mountinfo longer than 1 MiB", "0::/a\n", manyMounts + kV2Mount, {{v2 + "a/cpu.max", "50000 100000\n"}}, 0.5},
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
      {"v1 path outside the mount's root: not this mount's to tell",
       "4:cpu,cpuacct:/elsewhere\n",
       "500 400 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
       {{v1 + "cpu.cfs_quota_us", "150000\n"},
        {v1 + "cpu.cfs_period_us", "100000\n"},
        {v1 + "elsewhere/cpu.cfs_quota_us", "150000\n"},
        {v1 + "elsewhere/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 quota only at the mount's root, the process in a cgroup below it",
       "4:cpu,cpuacct:/docker/abc/worker\n",
       "500 400 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
       {{v1 + "worker/cpu.cfs_quota_us", "-1\n"},
        {v1 + "worker/cpu.cfs_period_us", "100000\n"},
        {v1 + "cpu.cfs_quota_us", "50000\n"},
        {v1 + "cpu.cfs_period_us", "100000\n"}},
       0.5},
      {"v1 path whose '..' leads out of the mount's root",
       "4:cpu,cpuacct:/docker/abc/../def\n",
       "500 400 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
       {{"sys/fs/cgroup/def/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/def/cpu.cfs_period_us", "100000\n"},
        {v1 + "cpu.cfs_quota_us", "150000\n"},
        {v1 + "cpu.cfs_period_us", "100000\n"}},
       0},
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
  // Each case gets a fresh root, so no file from an earlier case can supply a quota. A failed
  // ASSERT leaves the whole test, since later cases could not be set up reliably either, while a
  // wrong figure only marks its own case and the loop goes on.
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
    // The 8 is the affinity count to assume. It must come back unchanged even where the quota is
    // far smaller, because the two limits are reported separately and combined only by
    // Effective().
    const Parallelism p = ReadParallelism(root.Path(), 8);
    EXPECT_EQ(p.affinityCpus, 8);
    // Quotas come from a division, so the comparison allows for rounding, as with 30000 / 100000
    // against 0.3.
    EXPECT_DOUBLE_EQ(p.quotaCpus, c.wantQuota);
  }
}

// A cgroup of the hierarchy that holds this kernel's cpu controller (v1's
// own, or v2's when no v1 one is mounted), made by the test and removed
// with it. Empty when it cannot be made here (not root, no such hierarchy,
// a read-only /sys/fs/cgroup).
class LiveCgroup {
 public:
  // `path_` is set only when mkdir succeeds. A directory that already exists counts as a failure
  // (EEXIST), so the destructor does not remove a cgroup this object did not make.
  LiveCgroup(const std::string& parent, const std::string& name) {
    const std::string path = parent + "/" + name;
    if (::mkdir(path.c_str(), 0755) == 0) {
      path_ = path;
    } else {
      error_ = errno;
    }
  }
  ~LiveCgroup() {
    // Plain rmdir is the way to remove a cgroup: its control files belong to the kernel and go
    // with it. The call fails while a process or a child cgroup is still inside, hence the
    // retries; ENOENT means it is already gone.
    if (!path_.empty()) {
      // Empty only once the process that was moved here has been reaped.
      static_cast<void>(testing::WaitUntil([this] { return ::rmdir(path_.c_str()) == 0 || errno == ENOENT; }));
    }
  }
  LiveCgroup(const LiveCgroup&) = delete;
  LiveCgroup& operator=(const LiveCgroup&) = delete;

  const std::string& Path() const { return path_; }
  // Why it could not be made: an errno.
  int Error() const { return error_; }

 private:
  std::string path_;
  int error_ = 0;
};

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Flushing makes the kernel see the write now, so a refusal by a cgroup file shows in the
  // stream's state. Left to the destructor, the error would be lost and the function would return
  // true.
  out.flush();
  return static_cast<bool>(out);
}

// The quota a new process sees from inside `cgroup`; -1 when it could not
// be moved there.
double QuotaSeenFrom(const std::string& cgroup) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return -1;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // The move is done in a child because the test process would otherwise put itself under the
  // quota and, by staying inside, keep the cgroup from being removed.
  const pid_t child = ::fork();
  if (child == 0) {
    // "0" moves the writer itself.
    const double seen = WriteText(cgroup + "/cgroup.procs", "0") ? ReadParallelism().quotaCpus : -1;
    // The double goes through the pipe as raw bytes, which is fine between two copies of one
    // process, and it is small enough to be written whole. _exit ends the child here: it does not
    // return into the test, whose LiveCgroup destructors would run a second time, nor run the exit
    // handlers inherited from the parent.
    _exit(::write(writeEnd.Get(), &seen, sizeof seen) == sizeof seen ? 0 : 1);
  }
  // The parent's own write end must be closed before the read. Otherwise a child that died without
  // writing would leave the read waiting for ever instead of meeting end of file.
  writeEnd.Reset();
  double seen = -1;
  // A short read may have overwritten part of `seen`, so the failure value is set again. Quotas
  // are 0 or more, so -1 cannot be mistaken for one.
  if (child < 0 || ::read(readEnd.Get(), &seen, sizeof seen) != sizeof seen) {
    seen = -1;
  }
  int status = 0;
  // Reaping the child before returning lets the caller's cgroups be removed. The check matters
  // after a failed fork, since waitpid(-1) would wait for any child of the process.
  if (child > 0) {
    static_cast<void>(::waitpid(child, &status, 0));
  }
  return seen;
}

// The real kernel's files, as ReadParallelism finds them for a process in
// a cgroup below one with a quota of its own (or none).
TEST(ReadParallelism, QuotaOfALiveCgroup) {
  // Follows the same preference as the code under test: where v1's cpu controller is mounted it
  // decides, and v2 is used otherwise.
  const bool v1 = fs::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  const std::string hierarchy = v1 ? "/sys/fs/cgroup/cpu" : "/sys/fs/cgroup";
  // In a container that is the container's own cgroup, whose quota would
  // bound every figure below.
  std::string rootQuota;
  // The file may be missing, as cpu.max is in v2's real root cgroup. getline then leaves the
  // string empty, which counts as no quota.
  std::getline(std::ifstream(hierarchy + (v1 ? "/cpu.cfs_quota_us" : "/cpu.max")), rootQuota);
  if (!rootQuota.empty() && rootQuota != "-1" && !rootQuota.starts_with("max")) {
    GTEST_SKIP() << hierarchy << " has a quota of its own: " << rootQuota;
  }
  // Quotas are in microseconds per period of 100000, so 150000 means 1.5 CPUs, and 0 is written as
  // each version's word for no limit. v1 takes period and quota in two files, v2 takes both in one
  // write.
  const auto setQuota = [v1](const std::string& cgroup, int quotaUs) {
    return v1 ? WriteText(cgroup + "/cpu.cfs_period_us", "100000") &&
                    WriteText(cgroup + "/cpu.cfs_quota_us", quotaUs > 0 ? std::to_string(quotaUs) : "-1")
              : WriteText(cgroup + "/cpu.max", (quotaUs > 0 ? std::to_string(quotaUs) : "max") + " 100000");
  };
  const struct {
    const char* name;
    int parentQuotaUs;  // 0: none
    int leafQuotaUs;
    double want;
  } cases[] = {
      {"quota on the leaf", 0, 150000, 1.5},
      {"quota on the parent only", 50000, 0, 0.5},
      {"both: the tighter one", 200000, 150000, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id keeps test runs at the same time apart. The cases can share one name because
    // both cgroups are removed at the end of each pass.
    const LiveCgroup parent(hierarchy, "parallelism_test." + std::to_string(::getpid()));
    if (parent.Path().empty()) {
      // Skipping returns from the test, so the remaining cases are not tried either; they would
      // need the same permission.
      GTEST_SKIP() << "cannot make a cgroup below " << hierarchy << ": " << ErrnoText(parent.Error());
    }
    // v2 gives a child the cpu controller only through its parent.
    if (!v1 && !WriteText(parent.Path() + "/cgroup.subtree_control", "+cpu")) {
      GTEST_SKIP() << "no cpu controller to delegate below " << hierarchy;
    }
    // Declared after `parent` so that it is destroyed first: a cgroup that still has a child
    // cannot be removed.
    const LiveCgroup leaf(parent.Path(), "leaf");
    ASSERT_FALSE(leaf.Path().empty());
    // Both limits are in place before the child enters the leaf, so its single reading sees the
    // final values.
    ASSERT_TRUE(setQuota(parent.Path(), c.parentQuotaUs));
    ASSERT_TRUE(setQuota(leaf.Path(), c.leafQuotaUs));
    EXPECT_DOUBLE_EQ(QuotaSeenFrom(leaf.Path()), c.want);
  }
}

// With no files to read the quota is 0, meaning unknown, and Effective() falls back to the
// affinity of 3 rather than reporting no CPUs.
TEST(ReadParallelism, MissingRootIsUnknown) {
  const Parallelism p = ReadParallelism("/nonexistent/parallelism_test", 3);
  EXPECT_EQ(p.affinityCpus, 3);
  EXPECT_EQ(p.quotaCpus, 0);
  EXPECT_EQ(p.Effective(), 3);
}

// Zero stands for an unknown limit, not for zero CPUs, so a plain minimum would be wrong: {4, 0}
// must give 4 and {0, 0.5} must give 0.5. The result is 0 only when neither limit is known.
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

// Called without arguments, ReadParallelism looks at the real machine, so the mask is fetched here
// for comparison. The quota depends on where the test runs and can only be checked as not
// negative. Effective() must be above 0 because a running thread has at least one CPU in its mask.
TEST(ReadParallelism, AffinityOnThisMachine) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const Parallelism p = ReadParallelism();
  EXPECT_EQ(p.affinityCpus, CPU_COUNT(&set));
  EXPECT_GE(p.quotaCpus, 0);
  EXPECT_GT(p.Effective(), 0);
}

}  // namespace
}  // namespace connserver
