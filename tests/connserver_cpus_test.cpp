// The real binary keeps every CPU it was started with, on every thread,
// whatever its CPU mask and quota: it binds nothing, so that under a quota
// it can use all the CPU time it is given, and the scheduler stays free to
// move its threads.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kernel_state.hpp"
#include "tests/support/server_process.hpp"

namespace connserver::testing {
namespace {

using CpuList = std::set<int>;

// "0-3,8" as {0, 1, 2, 3, 8}; nullopt when it does not parse.
std::optional<CpuList> ParseCpuList(const std::string& text) {
  CpuList cpus;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    int lo = 0;
    int hi = 0;
    char dash = 0;
    std::stringstream span(part);
    if (!(span >> lo)) {
      return std::nullopt;
    }
    hi = lo;
    if (span >> dash && (dash != '-' || !(span >> hi))) {
      return std::nullopt;
    }
    for (int cpu = lo; cpu <= hi; ++cpu) {
      cpus.insert(cpu);
    }
  }
  return cpus;
}

std::string Show(const CpuList& cpus) {
  std::string out;
  for (const int cpu : cpus) {
    if (!out.empty()) {
      out.push_back(',');
    }
    out.append(std::to_string(cpu));
  }
  return out;
}

CpuList OwnMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CpuList cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        cpus.insert(static_cast<int>(cpu));
      }
    }
  }
  return cpus;
}

bool SetOwnMask(const CpuList& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) {
    CPU_SET(static_cast<std::size_t>(cpu), &set);
  }
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Cpus_allowed_list of every thread of `pid`, by thread id.
std::vector<std::pair<std::string, std::optional<CpuList>>> ThreadMasks(pid_t pid) {
  std::vector<std::pair<std::string, std::optional<CpuList>>> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    std::optional<CpuList> cpus;
    while (std::getline(status, line)) {
      constexpr std::string_view kKey = "Cpus_allowed_list:";
      if (line.compare(0, kKey.size(), kKey) == 0) {
        const std::size_t at = line.find_first_not_of(" \t", kKey.size());
        cpus = ParseCpuList(at == std::string::npos ? "" : line.substr(at));
      }
    }
    out.emplace_back(task.path().filename().string(), cpus);
  }
  return out;
}

bool WriteFile(const std::string& path, const std::string& text, std::string& why) {
  std::ofstream out(path);
  out << text << std::flush;
  if (!out) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A cgroup v1 cgroup of the cpu controller with a CFS quota, below this
// process's own cgroup there, that the calling thread joins (v1 moves
// single threads, through "tasks", so the rest of the test process stays
// where it is); a child forked by the thread is born inside. Leaves the
// cgroup and removes it on destruction. Failure() says why not, for a skip.
class QuotaCgroup {
 public:
  explicit QuotaCgroup(double cpus) {
    const std::string parent = OwnCpuCgroup();
    if (parent.empty()) {
      failure_ = "no cgroup v1 hierarchy with the cpu controller is mounted here (cgroup v2 moves whole "
                 "processes, not the single thread this test would move)";
      return;
    }
    const std::string dir = parent + "/connserver-cpus-test." + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0) {
      failure_ = "cannot create a cgroup in " + parent + ": " + std::strerror(errno);
      return;
    }
    dir_ = dir;
    parent_ = parent;
    if (!WriteFile(dir + "/cpu.cfs_period_us", "100000", failure_) ||
        !WriteFile(dir + "/cpu.cfs_quota_us", std::to_string(static_cast<long>(cpus * 100000)), failure_) ||
        !WriteFile(dir + "/tasks", std::to_string(CurrentThreadId()), failure_)) {
      return;
    }
    joined_ = true;
  }
  ~QuotaCgroup() {
    std::string ignored;
    if (joined_) {
      WriteFile(parent_ + "/tasks", std::to_string(CurrentThreadId()), ignored);
    }
    if (!dir_.empty()) {
      // The server is gone by now; its cgroup may take a moment to empty.
      static_cast<void>(WaitUntil([&] { return ::rmdir(dir_.c_str()) == 0; }));
    }
  }
  QuotaCgroup(const QuotaCgroup&) = delete;
  QuotaCgroup& operator=(const QuotaCgroup&) = delete;

  const std::string& Failure() const { return failure_; }

 private:
  // This process's cgroup in the v1 cpu hierarchy, as a directory; empty
  // when there is no such hierarchy.
  static std::string OwnCpuCgroup() {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    std::string mount;
    std::string root;
    while (std::getline(mountinfo, line)) {
      std::stringstream fields(line);
      std::string id, parentId, dev, mroot, point, field;
      fields >> id >> parentId >> dev >> mroot >> point;
      while (fields >> field && field != "-") {
      }
      std::string type, source, options;
      fields >> type >> source >> options;
      if (type == "cgroup" && ("," + options + ",").find(",cpu,") != std::string::npos) {
        mount = point;
        root = mroot;
        break;
      }
    }
    if (mount.empty()) {
      return "";
    }
    std::ifstream cgroups("/proc/self/cgroup");
    while (std::getline(cgroups, line)) {
      const std::size_t a = line.find(':');
      const std::size_t b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) {
        continue;
      }
      if (("," + line.substr(a + 1, b - a - 1) + ",").find(",cpu,") != std::string::npos) {
        std::string path = line.substr(b + 1);
        if (root != "/" && path.compare(0, root.size(), root) == 0) {
          path = path.substr(root.size());
        }
        const std::string dir = mount + (path == "/" ? "" : path);
        return std::filesystem::is_directory(dir) ? dir : mount;
      }
    }
    return mount;
  }

  std::string parent_;
  std::string dir_;
  bool joined_ = false;
  std::string failure_;
};

struct CpusCase {
  const char* name;
  int maskCpus;  // 0: the whole mask the test runs with, else its lowest N
  double quota;  // CPUs of CFS quota; 0: none
};

void PrintTo(const CpusCase& c, std::ostream* os) { *os << c.name; }

class ConnserverCpus : public ::testing::TestWithParam<CpusCase> {};

TEST_P(ConnserverCpus, EveryThreadKeepsTheCpusItWasStartedWith) {
  const CpusCase& c = GetParam();
  const CpuList own = OwnMask();
  if (own.size() < 2) {
    GTEST_SKIP() << "the test runs on " << own.size() << " CPU(s): there is nothing a binding could take away";
  }
  CpuList mask = own;
  if (c.maskCpus > 0) {
    if (own.size() < static_cast<std::size_t>(c.maskCpus)) {
      GTEST_SKIP() << "the test runs on " << own.size() << " CPUs, fewer than " << c.maskCpus;
    }
    mask = CpuList(own.begin(), std::next(own.begin(), c.maskCpus));
  }
  std::string skip;
  // On a thread of its own: the mask and the cgroup are the thread's, and
  // the server, forked from it, starts with both.
  std::thread([&] {
    std::optional<QuotaCgroup> cgroup;
    if (c.quota > 0) {
      cgroup.emplace(c.quota);
      if (!cgroup->Failure().empty()) {
        skip = cgroup->Failure();
        return;
      }
    }
    if (!SetOwnMask(mask)) {
      skip = std::string("cannot set this thread's CPU mask: ") + std::strerror(errno);
      return;
    }
    ServerProcess server;
    ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
    // The handler and the signal watcher start before the port opens.
    const auto threads = ThreadMasks(server.Pid());
    ASSERT_GE(threads.size(), 3u);
    for (const auto& [tid, cpus] : threads) {
      ASSERT_TRUE(cpus.has_value()) << "thread " << tid << ": no Cpus_allowed_list";
      EXPECT_EQ(Show(*cpus), Show(mask)) << "thread " << tid << " started on " << Show(mask)
                                          << (c.quota > 0 ? " under a quota of " + std::to_string(c.quota) + " CPUs" : "");
    }
  }).join();
  if (!skip.empty()) {
    GTEST_SKIP() << skip;
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, ConnserverCpus,
                         ::testing::Values(CpusCase{"WholeMask", 0, 0}, CpusCase{"TwoCpus", 2, 0},
                                           CpusCase{"WholeMaskQuotaHalf", 0, 0.5},
                                           CpusCase{"WholeMaskQuotaOne", 0, 1},
                                           CpusCase{"WholeMaskQuotaOneAndAHalf", 0, 1.5},
                                           CpusCase{"TwoCpusQuotaOneAndAHalf", 2, 1.5}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace connserver::testing
