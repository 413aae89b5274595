// sigat: runs a command and sends it a signal at a chosen point of its
// frame, so that "a signal during the frame" and "a signal during the hold"
// are exact cases, not races. Built static for the emulated arm64 board.
//
//   sigat frame|hold SIGNAL CMD [ARG...]
//
// frame: at the entry of the command's first 8-byte write to a descriptor
//        other than stdout and stderr (the frame).
// hold:  at the entry of the first sleep that comes after that write.
// The signal is queued while the command is stopped at the entry, and the
// command is let go, so the call starts with the signal pending exactly as
// if it had come then. Exit status: the command's, or 128 + the signal that
// ended it; 125 when sigat itself fails; 124 when the point never came.
#include <elf.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asm/ptrace.h>

namespace {

int signal_named(const char* name) {
  if (strcmp(name, "TERM") == 0) return SIGTERM;
  if (strcmp(name, "INT") == 0) return SIGINT;
  if (strcmp(name, "HUP") == 0) return SIGHUP;
  return 0;
}

// Returns false when the registers cannot be read.
bool syscall_at(pid_t pid, long* nr, unsigned long* arg0, unsigned long* arg2) {
  user_pt_regs regs{};
  iovec io{&regs, sizeof regs};
  if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) != 0) return false;
  *nr = static_cast<long>(regs.regs[8]);
  *arg0 = regs.regs[0];
  *arg2 = regs.regs[2];
  return true;
}

int status_of(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fputs("usage: sigat frame|hold TERM|INT|HUP CMD [ARG...]\n", stderr);
    return 125;
  }
  bool at_hold = strcmp(argv[1], "hold") == 0;
  if (!at_hold && strcmp(argv[1], "frame") != 0) {
    fprintf(stderr, "sigat: no point named %s\n", argv[1]);
    return 125;
  }
  int sig = signal_named(argv[2]);
  if (sig == 0) {
    fprintf(stderr, "sigat: no signal named %s\n", argv[2]);
    return 125;
  }

  pid_t pid = fork();
  if (pid < 0) {
    perror("sigat: fork");
    return 125;
  }
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[3], argv + 3);
    perror("sigat: exec");
    _exit(125);
  }

  int ws = 0;
  if (waitpid(pid, &ws, 0) != pid || !WIFSTOPPED(ws)) return status_of(ws);
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);

  bool in_call = false;
  bool frame_written = false;
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) {
      perror("sigat: ptrace");
      return 125;
    }
    deliver = 0;
    if (waitpid(pid, &ws, 0) != pid) {
      perror("sigat: waitpid");
      return 125;
    }
    if (WIFEXITED(ws) || WIFSIGNALED(ws)) {
      fprintf(stderr, "sigat: the %s never came\n", argv[1]);
      return 124;
    }
    if (WSTOPSIG(ws) != (SIGTRAP | 0x80)) {
      // A signal of the command's own (not the start's SIGSTOP): pass it on.
      if (WSTOPSIG(ws) != SIGSTOP && WSTOPSIG(ws) != SIGTRAP) deliver = WSTOPSIG(ws);
      continue;
    }
    in_call = !in_call;
    if (!in_call) continue;
    long nr = 0;
    unsigned long fd = 0, len = 0;
    if (!syscall_at(pid, &nr, &fd, &len)) {
      perror("sigat: registers");
      return 125;
    }
    // Not a line of stdout or stderr that happens to be 8 bytes long.
    bool is_frame = nr == SYS_write && fd > 2 && len == 8;
    bool is_sleep = nr == SYS_nanosleep || nr == SYS_clock_nanosleep;
    if ((!at_hold && is_frame) || (at_hold && frame_written && is_sleep)) break;
    if (is_frame) frame_written = true;
  }
  kill(pid, sig);
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  if (waitpid(pid, &ws, 0) != pid) {
    perror("sigat: waitpid");
    return 125;
  }
  return status_of(ws);
}
