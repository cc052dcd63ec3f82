// Runs a command with some system calls made to fail with EPERM, the way
// systemd's SystemCallFilter=~... with SystemCallErrorNumber=EPERM does
// for a unit: a seccomp filter that the command and everything it starts
// inherit.
//
//   syscall_filter NR[,NR...] -- COMMAND [ARG...]
//
// NR are system call numbers of this architecture (bench/compare.sh finds
// them from the unit's filter). x86-64 only: calls of another ABI are
// refused altogether, as SystemCallArchitectures=native does.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "syscall_filter: %s: %s\n", what, std::strerror(errno));
  std::exit(127);
}

sock_filter Statement(unsigned short code, unsigned int k) { return sock_filter{code, 0, 0, k}; }
sock_filter Jump(unsigned short code, unsigned int k, unsigned char jt, unsigned char jf) {
  return sock_filter{code, jt, jf, k};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: syscall_filter NR[,NR...] -- COMMAND [ARG...]\n");
    return 2;
  }
  std::vector<unsigned int> denied;
  std::string list = argv[1];
  for (std::size_t at = 0; at < list.size();) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) {
      comma = list.size();
    }
    denied.push_back(static_cast<unsigned int>(std::stoul(list.substr(at, comma - at))));
    at = comma + 1;
  }
  std::vector<sock_filter> program;
  program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  // x32 calls carry this bit; treat them as foreign too.
  program.push_back(Jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1));
  program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  for (const unsigned int nr : denied) {
    program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  }
  program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    Die("PR_SET_NO_NEW_PRIVS");
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    Die("PR_SET_SECCOMP");
  }
  execvp(argv[3], argv + 3);
  Die(argv[3]);
}
