#include "platform/parallelism.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace connserver {
namespace {

// Cgroup and proc files are small; anything longer is not what we expect.
constexpr std::size_t kMaxFileSize = 1 << 20;

std::optional<std::string> ReadFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    return std::nullopt;
  }
  std::string contents;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return contents;
    }
    contents.append(buf, static_cast<std::size_t>(n));
    if (contents.size() > kMaxFileSize) {
      return std::nullopt;
    }
  }
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> Fields(std::string_view line) {
  const std::vector<std::string_view> parts = Split(line, ' ');
  std::vector<std::string_view> fields;
  std::copy_if(parts.begin(), parts.end(), std::back_inserter(fields),
               [](std::string_view part) { return !part.empty(); });
  return fields;
}

bool Contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string_view Trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The whole of `text` as a decimal integer, or nothing.
std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

struct Mount {
  std::string root;        // the directory of the hierarchy mounted here
  std::string mountPoint;  // where, in our mount namespace
};

enum class Hierarchy { kV1Cpu, kV2 };

// The cgroup mounts of one kind, from /proc/self/mountinfo lines:
//   ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
std::vector<Mount> FindMounts(std::string_view mountinfo, Hierarchy kind) {
  std::vector<Mount> mounts;
  for (std::string_view line : Split(mountinfo, '\n')) {
    const std::vector<std::string_view> f = Fields(line);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 4) {
      continue;
    }
    const std::string_view fstype = dash[1];
    const bool match = kind == Hierarchy::kV2 ? fstype == "cgroup2"
                                              : fstype == "cgroup" && Contains(Split(dash[3], ','), "cpu");
    if (match) {
      mounts.push_back(Mount{Unescape(f[3]), Unescape(f[4])});
    }
  }
  return mounts;
}

// The cgroup path /proc/self/cgroup gives for the hierarchy: the v2 line
// "0::/path", or the v1 line whose controller list holds "cpu"
// ("4:cpu,cpuacct:/path").
std::optional<std::string> CgroupPath(std::string_view selfCgroup, Hierarchy kind) {
  for (std::string_view line : Split(selfCgroup, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') {
      continue;
    }
    const bool match = kind == Hierarchy::kV2 ? id == "0" && controllers.empty()
                                              : Contains(Split(controllers, ','), "cpu");
    if (match) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

bool IsDirectory(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.Valid();
}

// Where the process's cgroup `path` lies below a mount, as a path relative
// to the mount point ("" for the mount point itself). The mount shows the
// hierarchy from `root` down: on a host that is "/", in a container often
// the container's own cgroup, which /proc/self/cgroup then names in full
// (without a cgroup namespace) or as "/" (with one). A path outside the
// mount's root, which a cgroup namespace over a bind-mounted hierarchy can
// give, is looked up below the mount point and otherwise taken to be the
// mount point itself: it is as close as this mount lets us see.
std::string RelativeToMount(const std::string& prefix, const Mount& mount, const std::string& path) {
  const auto strip = [](std::string_view p) {
    while (!p.empty() && p.front() == '/') {
      p.remove_prefix(1);
    }
    while (!p.empty() && p.back() == '/') {
      p.remove_suffix(1);
    }
    return std::string(p);
  };
  if (mount.root == "/") {
    return strip(path);
  }
  if (path == mount.root || (path.size() > mount.root.size() && path.starts_with(mount.root) &&
                             path[mount.root.size()] == '/')) {
    return strip(std::string_view(path).substr(mount.root.size()));
  }
  std::string rel = strip(path);
  if (!rel.empty() && IsDirectory(prefix + mount.mountPoint + "/" + rel)) {
    return rel;
  }
  return "";
}

// A quota of `quota` microseconds of CPU time every `period`, in CPUs;
// nothing for a missing, negative or zero one.
std::optional<double> CpusOf(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The quota in one cgroup directory in CPUs; nothing when it has none or
// it cannot be read.
std::optional<double> QuotaAt(const std::string& dir, Hierarchy kind) {
  if (kind == Hierarchy::kV2) {
    const std::optional<std::string> max = ReadFile(dir + "/cpu.max");
    if (!max) {
      return std::nullopt;
    }
    const std::vector<std::string_view> f = Fields(Trim(*max));
    if (f.size() != 2) {
      return std::nullopt;
    }
    return CpusOf(f[0] == "max" ? std::nullopt : ParseInt(f[0]), ParseInt(f[1]));
  }
  const std::optional<std::string> quotaText = ReadFile(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> periodText = ReadFile(dir + "/cpu.cfs_period_us");
  if (!quotaText || !periodText) {
    return std::nullopt;
  }
  return CpusOf(ParseInt(Trim(*quotaText)), ParseInt(Trim(*periodText)));  // -1: no quota
}

// The tightest quota from the process's cgroup up to the mount's root,
// trying each mount of the hierarchy until one shows the cgroup. Nothing
// when the hierarchy is not there for this process.
std::optional<double> HierarchyQuota(const std::string& prefix, std::string_view selfCgroup, std::string_view mountinfo,
                                     Hierarchy kind) {
  const std::optional<std::string> path = CgroupPath(selfCgroup, kind);
  const std::vector<Mount> mounts = FindMounts(mountinfo, kind);
  if (!path || mounts.empty()) {
    return std::nullopt;
  }
  for (const Mount& mount : mounts) {
    const std::string base = prefix + mount.mountPoint;
    if (!IsDirectory(base)) {
      continue;
    }
    std::string rel = RelativeToMount(prefix, mount, *path);
    double tightest = 0;
    for (;;) {
      std::string cgroup = base;
      if (!rel.empty()) {
        cgroup += '/';
        cgroup += rel;
      }
      const std::optional<double> quota = QuotaAt(cgroup, kind);
      if (quota && (tightest == 0 || *quota < tightest)) {
        tightest = *quota;
      }
      if (rel.empty()) {
        break;
      }
      const std::size_t slash = rel.rfind('/');
      rel.resize(slash == std::string::npos ? 0 : slash);
    }
    return tightest;
  }
  return std::nullopt;
}

double ReadQuota(const std::string& prefix) {
  const std::optional<std::string> selfCgroup = ReadFile(prefix + "/proc/self/cgroup");
  const std::optional<std::string> mountinfo = ReadFile(prefix + "/proc/self/mountinfo");
  if (!selfCgroup || !mountinfo) {
    return 0;
  }
  // A cpu controller bound to a v1 hierarchy is the one the kernel
  // enforces; the unified hierarchy then has no cpu.max of its own.
  if (const std::optional<double> v1 = HierarchyQuota(prefix, *selfCgroup, *mountinfo, Hierarchy::kV1Cpu)) {
    return *v1;
  }
  return HierarchyQuota(prefix, *selfCgroup, *mountinfo, Hierarchy::kV2).value_or(0);
}

struct CpuSetFree {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

// The kernel refuses (EINVAL) a mask smaller than its own CPU mask, which
// can be larger than cpu_set_t's CPU_SETSIZE; grow until it fits.
int ReadAffinityCpus() noexcept {
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) {
      return 0;
    }
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      return CPU_COUNT_S(size, set.get());
    }
    if (errno != EINVAL) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

double Parallelism::Effective() const noexcept {
  const double affinity = affinityCpus > 0 ? static_cast<double>(affinityCpus) : 0;
  const double quota = quotaCpus > 0 ? quotaCpus : 0;
  if (affinity > 0 && quota > 0) {
    return std::min(affinity, quota);
  }
  return affinity > 0 ? affinity : quota;
}

Parallelism ReadParallelism() noexcept { return ReadParallelism("/", ReadAffinityCpus()); }

Parallelism ReadParallelism(const std::string& root, int affinityCpus) noexcept {
  Parallelism p;
  p.affinityCpus = affinityCpus;
  try {
    // Out of memory while reading is one more way of not knowing.
    std::string prefix = root;
    while (!prefix.empty() && prefix.back() == '/') {
      prefix.pop_back();
    }
    p.quotaCpus = ReadQuota(prefix);
  } catch (...) {
    p.quotaCpus = 0;
  }
  return p;
}

}  // namespace connserver
