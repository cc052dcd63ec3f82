// Competes for the CPU it runs on, so that whatever else runs there gets
// it only in turns, the way a busy hypervisor takes a virtual CPU away from
// its guest: it computes for --busy-us, sleeps for --idle-us (0: never),
// and so on until --seconds have passed or it is sent SIGTERM. Started by
// bench/compare.sh, one per CPU, under taskset and nice, for its "busy"
// configuration.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: cpu_hog --busy-us N --idle-us N --seconds N\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  long long busyUs = 0;
  long long idleUs = 0;
  long long seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long long value = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--busy-us") == 0) {
      busyUs = value;
    } else if (std::strcmp(argv[i], "--idle-us") == 0) {
      idleUs = value;
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = value;
    } else {
      Usage();
    }
  }
  if (busyUs <= 0 || idleUs < 0 || seconds <= 0) {
    Usage();
  }
  // Each hog starts at a random point of its cycle, so that the CPUs are
  // not all taken and given back at the same moments.
  std::mt19937_64 random(std::random_device{}());
  const long long end = NowNs() + seconds * 1000000000LL;
  long long idleFirst = static_cast<long long>(random() % static_cast<unsigned long long>(idleUs + busyUs)) * 1000;
  volatile unsigned long long sink = 0;
  for (;;) {
    if (idleFirst > 0 || idleUs > 0) {
      const long long ns = idleFirst > 0 ? idleFirst : idleUs * 1000;
      idleFirst = 0;
      const timespec pause{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
      nanosleep(&pause, nullptr);
    }
    const long long burstEnd = NowNs() + busyUs * 1000;
    while (NowNs() < burstEnd) {
      for (int i = 0; i < 1000; ++i) {
        sink = sink + static_cast<unsigned long long>(i);
      }
    }
    if (NowNs() >= end) {
      return 0;
    }
  }
}
