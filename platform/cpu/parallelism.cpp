#include "platform/cpu/parallelism.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/cpu/cpu_affinity.hpp"

namespace connserver {
namespace {

// The pieces of `text` between separators, empty ones included.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep)) {
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

bool Holds(const std::vector<std::string_view>& parts, std::string_view part) {
  return std::find(parts.begin(), parts.end(), part) != parts.end();
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// A quota of `quota` microseconds every `period` in CPUs; 0 unless both
// are whole positive numbers (v1 writes -1, v2 "max", for no quota).
double Cpus(std::string_view quota, std::string_view period) {
  const auto number = [](std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
  };
  const std::int64_t q = number(quota);
  const std::int64_t p = number(period);
  return q > 0 && p > 0 ? static_cast<double>(q) / static_cast<double>(p) : 0;
}

double QuotaIn(const std::string& cgroup, bool v1) {
  if (v1) {
    return Cpus(FirstLine(cgroup + "/cpu.cfs_quota_us"), FirstLine(cgroup + "/cpu.cfs_period_us"));
  }
  const std::string max = FirstLine(cgroup + "/cpu.max");  // "50000 100000"
  const std::vector<std::string_view> fields = Split(max, ' ');
  return fields.size() == 2 ? Cpus(fields[0], fields[1]) : 0;
}

struct Mount {
  std::string root;        // the cgroup the mount point shows
  std::string mountPoint;  // where, in this mount namespace
};

// The tightest quota from the cgroup at `path` up to the root of the first
// mount that shows it (the kernel enforces every ancestor's quota, and
// nothing above the mount's root is visible); 0 when none does. A path with
// ".." lies outside the cgroup namespace and so in no mount here.
double QuotaOf(const std::string& prefix, const std::vector<Mount>& mounts, std::string_view path, bool v1) {
  if (!path.starts_with('/') || Holds(Split(path, '/'), "..")) {
    return 0;
  }
  for (const Mount& mount : mounts) {
    const std::string_view root = mount.root == "/" ? std::string_view() : std::string_view(mount.root);
    if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) {
      continue;
    }
    // Where the cgroup lies below the mount's root: "" or "/a/b".
    const std::string_view below = path == "/" ? "" : path.substr(root.size());
    std::string dir = prefix + mount.mountPoint;
    const std::size_t top = dir.size();
    dir += below;
    // A mount whose root fits may still not show the cgroup at its mount
    // point: a later mount on top of it hides it.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      continue;
    }
    double tightest = 0;
    for (;;) {
      const double quota = QuotaIn(dir, v1);
      if (quota > 0 && (tightest == 0 || quota < tightest)) {
        tightest = quota;
      }
      if (dir.size() <= top) {
        return tightest;
      }
      dir.resize(std::max(top, dir.rfind('/')));
    }
  }
  return 0;
}

double ReadQuota(const std::string& prefix) {
  std::vector<Mount> v1;
  std::vector<Mount> v2;
  // Read a line at a time: a host with many mounts has a long mountinfo.
  std::ifstream mountinfo(prefix + "/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
    const std::vector<std::string_view> f = Split(line, ' ');
    const auto dash = f.size() < 10 ? f.end() : std::find(f.begin() + 6, f.end(), "-");
    if (dash == f.end() || f.end() - dash != 4) {
      continue;
    }
    if (dash[1] == "cgroup2") {
      v2.push_back(Mount{Unescape(f[3]), Unescape(f[4])});
    } else if (dash[1] == "cgroup" && Holds(Split(dash[3], ','), "cpu")) {
      v1.push_back(Mount{Unescape(f[3]), Unescape(f[4])});
    }
  }
  // A cpu controller bound to a v1 hierarchy is the one the kernel
  // enforces; the unified hierarchy then has no cpu.max of its own.
  const bool useV1 = !v1.empty();
  // ID:CONTROLLERS:PATH, as "4:cpu,cpuacct:/a" (v1) or "0::/a" (v2).
  std::ifstream selfCgroup(prefix + "/proc/self/cgroup");
  for (std::string line; std::getline(selfCgroup, line);) {
    const std::vector<std::string_view> f = Split(line, ':');
    if (f.size() >= 3 && (useV1 ? Holds(Split(f[1], ','), "cpu") : f[0] == "0" && f[1].empty())) {
      // The path may itself hold ':'.
      const std::string_view path = std::string_view(line).substr(f[0].size() + f[1].size() + 2);
      return QuotaOf(prefix, useV1 ? v1 : v2, path, useV1);
    }
  }
  return 0;
}

}  // namespace

double Parallelism::Effective() const noexcept {
  if (affinityCpus <= 0) {
    return std::max(quotaCpus, 0.0);
  }
  return quotaCpus > 0 ? std::min(static_cast<double>(affinityCpus), quotaCpus) : static_cast<double>(affinityCpus);
}

Parallelism ReadParallelism() noexcept { return ReadParallelism("/", AffinityCpuCount()); }

Parallelism ReadParallelism(const std::string& root, int affinityCpus) noexcept {
  Parallelism p;
  p.affinityCpus = affinityCpus;
  try {
    // Out of memory while reading is one more way of not knowing.
    p.quotaCpus = ReadQuota(root.substr(0, root.find_last_not_of('/') + 1));
  } catch (...) {
    p.quotaCpus = 0;
  }
  return p;
}

}  // namespace connserver
