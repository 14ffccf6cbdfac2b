// The real program, run as a user runs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char kReport[] = "Hello world!\n"
                       "lnko 1234 24 \n"
                       "lep:24\n"
                       "feltmax: 2\n"
                       "lep:54\n"
                       "eukle: 2\n";

// The report as it reaches the file when the write of its second line fails.
const char kReportLessLine2[] = "Hello world!\n"
                                "lep:24\n"
                                "feltmax: 2\n"
                                "lep:54\n"
                                "eukle: 2\n";

// A child that cannot be given what the run needs (a device, a system call
// filter) exits with this status and says why on its standard error.
constexpr int kCannot = 125;

enum class Out { File, Full, Closed, ReaderGone };

// A system call on standard output that fails with `error` instead of being
// made: every call of `nr` on file descriptor 1 or, with `count` 0 or more,
// only those that pass exactly that many bytes.
struct Fault {
  long nr;
  long count;
  int error;
};

struct Outcome {
  int status; // as waitpid reports it
  std::string out, err;
};

std::string slurp(std::FILE *f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    s.append(buf, n);
  std::fclose(f);
  return s;
}

// In the child: ends it with status `code` after saying why on standard
// error.
[[noreturn]] void give_up(const std::string &why, int code) {
  (void)!write(STDERR_FILENO, why.data(), why.size());
  _exit(code);
}

std::string failed(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArch = 0;
#endif

// Offset of the low 32 bits of system call argument i, which is all a filter
// needs of a file descriptor or a small count.
constexpr unsigned arg(unsigned i) {
  return static_cast<unsigned>(offsetof(seccomp_data, args)) +
         i * static_cast<unsigned>(sizeof(std::uint64_t)) +
         (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
}

// In the child: makes the kernel fail the faults' system calls, for this
// process and the program it then runs.
void install(const std::vector<Fault> &faults) {
  if (kArch == 0)
    give_up("the test has no system call filter for this processor", kCannot);
  auto ld = [](unsigned at) -> sock_filter {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at);
  };
  auto skip_unless = [](unsigned k, unsigned char skip) -> sock_filter {
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, skip);
  };
  auto ret = [](unsigned k) -> sock_filter {
    return BPF_STMT(BPF_RET | BPF_K, k);
  };
  // A call made under another processor's conventions would be misread.
  std::vector<sock_filter> code = {
      ld(offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      ret(SECCOMP_RET_KILL_PROCESS)};
  // One block per fault; a call it does not match goes on to the next block.
  for (const Fault &f : faults) {
    const bool by_count = f.count >= 0;
    const auto left = static_cast<unsigned char>(by_count ? 5 : 3);
    code.push_back(ld(offsetof(seccomp_data, nr)));
    code.push_back(skip_unless(static_cast<unsigned>(f.nr), left));
    code.push_back(ld(arg(0)));
    code.push_back(skip_unless(STDOUT_FILENO, left - 2));
    if (by_count) {
      code.push_back(ld(arg(2)));
      code.push_back(skip_unless(static_cast<unsigned>(f.count), 1));
    }
    code.push_back(ret(SECCOMP_RET_ERRNO |
                       (static_cast<unsigned>(f.error) & SECCOMP_RET_DATA)));
  }
  code.push_back(ret(SECCOMP_RET_ALLOW));
  const sock_fprog prog = {static_cast<unsigned short>(code.size()),
                           code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    give_up(failed("cannot install a system call filter"), kCannot);
}

// Runs argv[0] with standard input from /dev/null, standard output as `how`
// says, failing as `faults` say, and standard error to a scratch file. Exit
// status 127 means argv[0] could not be started, kCannot that the run could
// not be set up as asked.
Outcome run(std::vector<std::string> args, Out how,
            const std::vector<Fault> &faults = {}) {
  std::FILE *out = std::tmpfile();
  std::FILE *err = std::tmpfile();
  // For a reader that is gone: the read end is closed before the child
  // exists, so no process ever holds it and the first write meets no reader.
  int pipefd[2] = {-1, -1};
  if (out == nullptr || err == nullptr ||
      (how == Out::ReaderGone && pipe(pipefd) != 0)) {
    ADD_FAILURE() << "cannot set up the run: " << std::strerror(errno);
    return {-1, "", ""};
  }
  if (how == Out::ReaderGone)
    close(pipefd[0]);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    dup2(fileno(err), STDERR_FILENO);
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0)
      give_up(failed("cannot open /dev/null"), 126);
    dup2(in, STDIN_FILENO);
    switch (how) {
    case Out::File:
      dup2(fileno(out), STDOUT_FILENO);
      break;
    case Out::Full: {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0)
        give_up(failed("cannot open /dev/full"), kCannot);
      dup2(full, STDOUT_FILENO);
      break;
    }
    case Out::Closed:
      close(STDOUT_FILENO);
      break;
    case Out::ReaderGone:
      dup2(pipefd[1], STDOUT_FILENO);
      break;
    }
    // SIGPIPE as a shell leaves it, whatever the test runner was given.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    if (!faults.empty())
      install(faults);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (how == Out::ReaderGone)
    close(pipefd[1]);
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    ADD_FAILURE() << "cannot run " << args[0] << ": " << std::strerror(errno);
  return {status, slurp(out), slurp(err)};
}

bool exited(const Outcome &r, int code) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

TEST(Report, IsTheSixLinesWithStatusZeroWhateverTheArguments) {
  const std::vector<std::vector<std::string>> calls = {
      {LNKO_BIN},
      {LNKO_BIN, "1", "2"},
      {LNKO_BIN, "--help", "-x", ""},
  };
  for (const auto &args : calls) {
    SCOPED_TRACE(testing::Message() << args.size() - 1 << " arguments");
    const Outcome r = run(args, Out::File);
    EXPECT_TRUE(exited(r, 0)) << "status " << r.status;
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.err, "");
  }
}

// Whatever fails, and however often, the run goes on to the end, and the
// first failure's reason is reported once, at the end.
TEST(Report, FailedWriteIsDiagnosedOnceAtTheEndWithStatusOne) {
  const Fault line2 = {SYS_write, 14, ENOSPC}; // "lnko 1234 24 \n"
  const Fault at_close = {SYS_close, -1, EIO};
  const struct {
    const char *what;
    Out how;
    std::vector<Fault> faults;
    int error;
    const char *out;
  } cases[] = {
      {"output is /dev/full", Out::Full, {}, ENOSPC, ""},
      {"output is closed", Out::Closed, {}, EBADF, ""},
      {"one line's write fails", Out::File, {line2}, ENOSPC, kReportLessLine2},
      // As on a file system that reports a failed write only at close.
      {"closing the output fails", Out::File, {at_close}, EIO, kReport},
      {"a write and the close fail",
       Out::File,
       {line2, at_close},
       ENOSPC,
       kReportLessLine2},
  };
  std::string cannot;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run({LNKO_BIN}, c.how, c.faults);
    if (exited(r, kCannot)) {
      cannot += std::string("\n") + c.what + ": " + r.err;
      continue;
    }
    EXPECT_TRUE(exited(r, 1)) << "status " << r.status;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, std::string("lnko: write error: ") +
                         std::strerror(c.error) + "\n");
  }
  if (!cannot.empty())
    GTEST_SKIP() << "not checked on this system:" << cannot;
}

TEST(Report, ReaderGoneEndsTheRunBySigpipe) {
  const Outcome r = run({LNKO_BIN}, Out::ReaderGone);
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGPIPE)
      << "status " << r.status;
  EXPECT_EQ(r.err, "");
}

// strace's own complaint when the system does not let it trace, if that is
// what ended the run; empty otherwise.
std::string tracing_refused(const Outcome &r) {
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("strace: ", 0) == 0 &&
        line.find("ptrace") != std::string::npos &&
        line.find(std::strerror(EPERM)) != std::string::npos)
      return line;
  return "";
}

// A reader on a pipe sees each line as soon as it is written: one write of
// one whole line each, watched with strace. (A sanitizer build's leak check
// cannot run under ptrace, so it is turned off for this run.)
TEST(Report, EachLineGoesOutAsItsOwnWrite) {
  const Outcome r =
      run({"strace", "-qq", "-a1", "-e", "trace=write", "-e", "signal=none",
           "-E", "ASAN_OPTIONS=detect_leaks=0", LNKO_BIN},
          Out::File);
  if (exited(r, 127))
    GTEST_SKIP() << "strace is not installed";
  if (!exited(r, 0) && !tracing_refused(r).empty())
    GTEST_SKIP() << "tracing is not permitted here: " << tracing_refused(r);
  ASSERT_TRUE(exited(r, 0)) << "status " << r.status << "\n" << r.err;

  std::vector<std::string> writes;
  std::istringstream trace(r.err);
  for (std::string line; std::getline(trace, line);)
    if (line.rfind("write(1, ", 0) == 0)
      writes.push_back(line);
  const std::vector<std::string> expected = {
      R"(write(1, "Hello world!\n", 13) = 13)",
      R"(write(1, "lnko 1234 24 \n", 14) = 14)",
      R"(write(1, "lep:24\n", 7) = 7)",
      R"(write(1, "feltmax: 2\n", 11) = 11)",
      R"(write(1, "lep:54\n", 7) = 7)",
      R"(write(1, "eukle: 2\n", 9) = 9)",
  };
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(r.out, kReport);
}

} // namespace
