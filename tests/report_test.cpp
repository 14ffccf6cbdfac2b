// The real program, run as a user runs it.
#include <gtest/gtest.h>

#include "fds.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Making one chosen write or the close fail, and watching what each write is
// given, takes a system call filter whose calls a supervisor answers: Linux's
// seccomp. Elsewhere the cases that need it skip, saying so.
#if __has_include(<linux/seccomp.h>) && __has_include(<linux/filter.h>) &&    \
    __has_include(<linux/audit.h>)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#if defined(SECCOMP_FILTER_FLAG_NEW_LISTENER) &&                               \
    defined(SECCOMP_USER_NOTIF_FLAG_CONTINUE) && defined(SYS_seccomp)
#define LNKO_FILTER 1
#endif
#endif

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

// The program under test: the build's own, unless LNKO_BIN names another
// (the same sources built against another C library, say).
std::string program() {
  const char *p = std::getenv("LNKO_BIN");
  return p != nullptr && *p != '\0' ? p : LNKO_BUILT;
}

enum class Out { File, Full, Closed, ReaderGone };

// The program's system calls on its standard output, answered by the test as
// they are made. Output calls, write and writev alike (whichever the C
// library uses), are numbered from 1.
struct Watch {
  int fail = 0;        // the output call with this number fails...
  int fail_error = 0;  // ...with this error
  int close_error = 0; // closing standard output fails with this, if not 0
  bool record = false; // keep what each output call is given
};

struct Outcome {
  int status = -1; // as waitpid reports it
  std::string out, err;
  std::vector<std::string> calls; // what each output call was given
  std::string cannot; // why the run could not be made as asked; empty if it was
};

std::string failed(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool exited(const Outcome &r, int code) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

// In the child: ends it with status `code` after saying why on its standard
// error, which the test reads.
constexpr int kCannot = 125;
[[noreturn]] void give_up(const std::string &why, int code = kCannot) {
  (void)!write(STDERR_FILENO, why.data(), why.size());
  _exit(code);
}

#ifdef LNKO_FILTER

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned kArch = AUDIT_ARCH_I386;
#elif defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned kArch = AUDIT_ARCH_ARM;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned kArch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr unsigned kArch = AUDIT_ARCH_S390X;
#elif defined(__riscv) && __riscv_xlen == 64 && defined(AUDIT_ARCH_RISCV64)
constexpr unsigned kArch = AUDIT_ARCH_RISCV64;
#else
constexpr unsigned kArch = 0;
#endif

// Offset of the low 32 bits of system call argument i, which is all a filter
// needs of a file descriptor.
constexpr unsigned arg(unsigned i) {
  return static_cast<unsigned>(offsetof(seccomp_data, args)) +
         i * static_cast<unsigned>(sizeof(std::uint64_t)) +
         (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
}

// A one-byte message with room for one descriptor passed along with it, as
// the child sends the filter's listener and the test receives it.
struct FdMessage {
  char token = 0;
  iovec one = {&token, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  FdMessage() {
    msg.msg_iov = &one;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
  }
  FdMessage(const FdMessage &) = delete; // msg points into this object
  FdMessage &operator=(const FdMessage &) = delete;
};

// In the child: hands every write, writev and close on standard output, by
// this process and the program it then runs, to the supervisor, and passes
// the supervisor its end over `sock`.
void install_filter(int sock) {
  if (kArch == 0)
    give_up("the test knows no system call filter for this processor");
  auto ld = [](unsigned at) -> sock_filter {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at);
  };
  auto jeq = [](unsigned k, unsigned char yes,
                unsigned char no) -> sock_filter {
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, yes, no);
  };
  auto ret = [](unsigned k) -> sock_filter {
    return BPF_STMT(BPF_RET | BPF_K, k);
  };
  sock_filter code[] = {
      // A call made under another processor's conventions would be misread.
      ld(offsetof(seccomp_data, arch)),
      jeq(kArch, 1, 0),
      ret(SECCOMP_RET_KILL_PROCESS),
      ld(offsetof(seccomp_data, nr)),
      jeq(SYS_write, 3, 0),
      jeq(SYS_writev, 2, 0),
      jeq(SYS_close, 1, 0),
      ret(SECCOMP_RET_ALLOW),
      ld(arg(0)),
      jeq(STDOUT_FILENO, 0, 1),
      ret(SECCOMP_RET_USER_NOTIF),
      ret(SECCOMP_RET_ALLOW),
  };
  const sock_fprog prog = {sizeof code / sizeof code[0], code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    give_up(failed("cannot install a system call filter"));
  const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  if (listener < 0)
    give_up(failed("cannot install a system call filter"));

  FdMessage m;
  cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int l = static_cast<int>(listener);
  std::memcpy(CMSG_DATA(c), &l, sizeof l);
  if (sendmsg(sock, &m.msg, 0) != 1)
    give_up(failed("cannot pass on the filter's listener"));
  close(l);
}

// In the test: the supervisor's end of the filter, as the child passed it on;
// -1 if the child ended first.
int receive_listener(int sock) {
  FdMessage m;
  if (recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC) != 1)
    return -1;
  const cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS)
    return -1;
  int l = -1;
  std::memcpy(&l, CMSG_DATA(c), sizeof l);
  return fd::lift(l);
}

// Copies n bytes at `at` in process pid; 0 if it could, else the reason.
int peek(pid_t pid, std::uint64_t at, void *to, std::size_t n) {
  if (n == 0)
    return 0;
  iovec local = {to, n};
  iovec remote = {reinterpret_cast<void *>(static_cast<std::uintptr_t>(at)), n};
  const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (got < 0)
    return errno;
  return got == static_cast<ssize_t>(n) ? 0 : EFAULT;
}

// Appends to s the bytes that a write or writev, stopped on its way into the
// kernel, hands over; 0 if it could, else the reason.
int given(pid_t pid, const seccomp_data &call, std::string &s) {
  constexpr std::uint64_t kMax = 4096; // far more than any line
  std::vector<iovec> parts;
  if (call.nr == SYS_write) {
    parts.push_back(
        {reinterpret_cast<void *>(static_cast<std::uintptr_t>(call.args[1])),
         static_cast<std::size_t>(
             std::min<std::uint64_t>(call.args[2], kMax))});
  } else {
    parts.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(call.args[2], 64)));
    if (const int e =
            peek(pid, call.args[1], parts.data(), parts.size() * sizeof(iovec)))
      return e;
  }
  for (const iovec &p : parts) {
    std::string part(std::min<std::size_t>(p.iov_len, kMax), '\0');
    if (const int e = peek(pid, reinterpret_cast<std::uintptr_t>(p.iov_base),
                           &part[0], part.size()))
      return e;
    s += part;
  }
  return 0;
}

// Answers the program's calls on standard output as `w` says until the
// program has ended, then collects its status. Every call goes through but
// those `w` makes fail.
void supervise(int listener, pid_t pid, const Watch &w, Outcome &r) {
  int calls = 0;
  for (;;) {
    pollfd p = {listener, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      ADD_FAILURE() << failed("cannot wait for the program's calls");
      kill(pid, SIGKILL);
      break;
    }
    if (ready <= 0 || (p.revents & POLLIN) == 0) {
      // Nothing to answer: the program may have ended (a kernel that does
      // not report that on the listener is covered by the time-out).
      if (waitpid(pid, &r.status, WNOHANG) == pid)
        return;
      continue;
    }
    seccomp_notif req;
    std::memset(&req, 0, sizeof req);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0)
      continue; // the call was interrupted, or the program is gone
    seccomp_notif_resp resp;
    std::memset(&resp, 0, sizeof resp);
    resp.id = req.id;
    int error = 0;
    if (req.data.nr == SYS_close) {
      error = w.close_error;
    } else {
      ++calls;
      if (w.record && r.cannot.empty()) {
        r.calls.emplace_back();
        if (const int e = given(pid, req.data, r.calls.back()))
          r.cannot = std::string("cannot read what the program writes: ") +
                     std::strerror(e);
      }
      if (calls == w.fail)
        error = w.fail_error;
    }
    if (error != 0)
      resp.error = -error;
    else
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    // A program killed meanwhile makes this fail; the next turn sees it gone.
    (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  }
  if (waitpid(pid, &r.status, 0) != pid)
    ADD_FAILURE() << failed("cannot collect the program's status");
}

#else

void install_filter(int) {
  give_up("no system call filter here: the checks that make a write or the "
          "close fail, or watch each write, use Linux's seccomp");
}

int receive_listener(int) { return -1; }

void supervise(int, pid_t, const Watch &, Outcome &) {}

#endif

// Runs the program with `args` (its name first), standard input from
// /dev/null, standard output as `how` says, standard error to a scratch file,
// SIGPIPE ignored if `ignore_sigpipe` and as a shell leaves it otherwise, and
// its calls on standard output answered as `watch` says. Every descriptor the
// test opens is numbered 3 or more, so the child's own standard streams never
// land on one of them, whatever streams the test was started with.
Outcome run(const std::vector<std::string> &args, Out how,
            const std::optional<Watch> &watch = std::nullopt,
            bool ignore_sigpipe = false) {
  Outcome r;
  std::vector<int> mine; // closed on the way out
  auto keep = [&](int d) {
    if (d >= 0)
      mine.push_back(d);
    return d;
  };
  auto drop = [&](int d) {
    mine.erase(std::remove(mine.begin(), mine.end(), d), mine.end());
    close(d);
  };
  auto done = [&] {
    for (const int d : mine)
      close(d);
    return r;
  };

  const int out = keep(fd::scratch());
  const int err = keep(fd::scratch());
  const int in = keep(fd::lift(open("/dev/null", O_RDONLY)));
  if (out < 0 || err < 0 || in < 0) {
    ADD_FAILURE() << "cannot set up the run's files";
    return done();
  }
  int to = out;
  if (how == Out::Full) {
    to = keep(fd::lift(open("/dev/full", O_WRONLY)));
    if (to < 0) {
      r.cannot = failed("no /dev/full here");
      return done();
    }
  }
  if (how == Out::ReaderGone) {
    // The read end is closed before the child exists, so no process ever
    // holds it and the first write meets no reader.
    int p[2];
    if (pipe(p) != 0) {
      ADD_FAILURE() << failed("cannot make a pipe");
      return done();
    }
    close(p[0]);
    to = keep(fd::lift(p[1]));
  }
  int sock[2] = {-1, -1};
  if (watch) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sock) != 0) {
      ADD_FAILURE() << failed("cannot make a socket pair");
      return done();
    }
    sock[0] = keep(fd::lift(sock[0]));
    sock[1] = keep(fd::lift(sock[1]));
    if (sock[0] < 0 || sock[1] < 0) {
      ADD_FAILURE() << "cannot set up the socket pair";
      return done();
    }
  }

  std::vector<std::string> argv_text = args;
  std::vector<char *> argv;
  for (std::string &a : argv_text)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << failed("cannot start the program");
    return done();
  }
  if (pid == 0) {
    if (dup2(in, STDIN_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
        (how == Out::Closed ? close(STDOUT_FILENO) != 0 && errno != EBADF
                            : dup2(to, STDOUT_FILENO) < 0))
      give_up(failed("cannot set up the standard streams"), 126);
    std::signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    if (watch) {
      close(sock[0]);
      install_filter(sock[1]);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }

  int listener = -1;
  if (watch) {
    drop(sock[1]); // so that a child that ends early is seen to
    listener = keep(receive_listener(sock[0]));
  }
  if (listener >= 0)
    supervise(listener, pid, *watch, r);
  else if (waitpid(pid, &r.status, 0) != pid)
    ADD_FAILURE() << failed("cannot collect the program's status");
  r.out = fd::contents(out);
  r.err = fd::contents(err);
  if (exited(r, kCannot))
    r.cannot = r.err;
  return done();
}

// What `r` shows of the run, for a failed check.
std::string shown(const Outcome &r) {
  return "status " + std::to_string(r.status) + ", standard error:\n" + r.err;
}

TEST(Report, IsTheSixLinesWithStatusZeroWhateverTheArguments) {
  const std::vector<std::vector<std::string>> calls = {
      {program()},
      {program(), "1", "2"},
      {program(), "--help", "-x", ""},
  };
  for (const auto &args : calls) {
    SCOPED_TRACE(testing::Message() << args.size() - 1 << " arguments");
    const Outcome r = run(args, Out::File);
    EXPECT_TRUE(exited(r, 0)) << shown(r);
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.err, "");
  }
}

// Whatever fails, and however often, the run goes on to the end, and the
// first failure's reason is reported once, at the end. The errors are ones
// that every C library words alike, since the reason comes from the
// program's library, which may not be the test's.
TEST(Report, FailedWriteIsDiagnosedOnceAtTheEndWithStatusOne) {
  Watch line2; // "lnko 1234 24 \n", as a file grown past its limit
  line2.fail = 2;
  line2.fail_error = EFBIG;
  Watch at_close; // as on a file system that reports a full disk only then
  at_close.close_error = ENOSPC;
  Watch both = line2;
  both.close_error = ENOSPC;
  const struct {
    const char *what;
    Out how;
    std::optional<Watch> watch;
    int error;
    const char *out;
  } cases[] = {
      {"output is /dev/full", Out::Full, std::nullopt, ENOSPC, ""},
      {"output is closed", Out::Closed, std::nullopt, EBADF, ""},
      {"one line's write fails", Out::File, line2, EFBIG, kReportLessLine2},
      {"closing the output fails", Out::File, at_close, ENOSPC, kReport},
      {"a write and the close fail", Out::File, both, EFBIG, kReportLessLine2},
  };
  std::string cannot;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run({program()}, c.how, c.watch);
    if (!r.cannot.empty()) {
      cannot += std::string("\n") + c.what + ": " + r.cannot;
      continue;
    }
    EXPECT_TRUE(exited(r, 1)) << shown(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, std::string("lnko: write error: ") +
                         std::strerror(c.error) + "\n");
  }
  if (!cannot.empty())
    GTEST_SKIP() << "not checked on this system:" << cannot;
}

// A reader that has gone away ends the program by SIGPIPE, as usual; a caller
// that ignores SIGPIPE gets the failed write instead.
TEST(Report, ReaderGoneEndsTheRunBySigpipeOrIsAWriteError) {
  const Outcome by_signal = run({program()}, Out::ReaderGone);
  EXPECT_TRUE(WIFSIGNALED(by_signal.status) &&
              WTERMSIG(by_signal.status) == SIGPIPE)
      << shown(by_signal);
  EXPECT_EQ(by_signal.err, "");

  const Outcome ignored =
      run({program()}, Out::ReaderGone, std::nullopt, /*ignore_sigpipe=*/true);
  EXPECT_TRUE(exited(ignored, 1)) << shown(ignored);
  EXPECT_EQ(ignored.err,
            std::string("lnko: write error: ") + std::strerror(EPIPE) + "\n");
}

// A reader on a pipe sees each line as soon as it is written: one output
// call per line, each handing over the whole line.
TEST(Report, EachLineGoesOutAsItsOwnWrite) {
  Watch record;
  record.record = true;
  const Outcome r = run({program()}, Out::File, record);
  if (!r.cannot.empty())
    GTEST_SKIP() << "not checked on this system: " << r.cannot;
  ASSERT_TRUE(exited(r, 0)) << shown(r);
  const std::vector<std::string> expected = {
      "Hello world!\n", "lnko 1234 24 \n", "lep:24\n",
      "feltmax: 2\n",   "lep:54\n",        "eukle: 2\n",
  };
  EXPECT_EQ(r.calls, expected);
  EXPECT_EQ(r.out, kReport);
}

} // namespace
