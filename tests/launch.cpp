// Starting the program, with file descriptors that never land on a standard
// stream of the test's own: whoever started the tests may have closed one.
#include "launch.hpp"

#include <gtest/gtest.h>

#include "fds.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace {

// Descriptors opened for one run, closed when it is over.
class Fds {
public:
  Fds() = default;
  Fds(const Fds &) = delete;
  Fds &operator=(const Fds &) = delete;
  ~Fds() {
    for (const int d : mine_)
      close(d);
  }
  // d, numbered 3 or more, kept until the end of the run; -1 if d is.
  int keep(int d) {
    d = fd::lift(d);
    if (d >= 0)
      mine_.push_back(d);
    return d;
  }
  void drop(int d) {
    mine_.erase(std::remove(mine_.begin(), mine_.end(), d), mine_.end());
    close(d);
  }

private:
  std::vector<int> mine_;
};

// In the child: what went wrong, sent to the test over `to`, tagged with
// whether the program could not be started or the run not be made as asked.
// Ends the child.
constexpr char kNotStarted = 'x', kCannot = 'c';
[[noreturn]] void give_up(int to, char tag, const std::string &why) {
  const std::string m = tag + why;
  (void)!write(to, m.data(), m.size());
  _exit(127);
}

// In the child: closes every descriptor numbered `from` or more.
void close_from(int from) {
#if defined(__linux__) && defined(SYS_close_range)
  if (syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0U) == 0)
    return;
#endif
  for (long d = from, end = sysconf(_SC_OPEN_MAX); d < end; ++d)
    close(static_cast<int>(d));
}

// The working folder, for a program named relative to it.
std::string here() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "?";
}

} // namespace

std::string program() {
  const char *p = std::getenv("LNKO_BIN");
  return p != nullptr && *p != '\0' ? p : LNKO_BUILT;
}

bool exited(const Outcome &r, int code) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

bool killed_by(const Outcome &r, int signal) {
  return WIFSIGNALED(r.status) && WTERMSIG(r.status) == signal;
}

std::string shown(const Outcome &r) {
  std::string how = "no status collected";
  if (r.status != -1 && WIFEXITED(r.status))
    how = "exited with status " + std::to_string(WEXITSTATUS(r.status));
  else if (r.status != -1 && WIFSIGNALED(r.status))
    how = "killed by signal " + std::to_string(WTERMSIG(r.status)) + " (" +
          strsignal(WTERMSIG(r.status)) + ")";
  return how + ", standard error:\n" + r.err;
}

Outcome run(const Launch &how) {
  Outcome r;
#ifndef LNKO_SUPERVISOR
  if (how.watch) {
    r.cannot = LNKO_NO_SUPERVISOR;
    return r;
  }
#endif
  // Whoever started the tests may have left SIGCHLD ignored, and then the
  // system would reap the program itself, leaving no status to collect.
  if (std::signal(SIGCHLD, SIG_DFL) == SIG_ERR) {
    ADD_FAILURE() << fd::failed("cannot restore SIGCHLD's default", errno);
    return r;
  }

  Fds fds;
  const int out = fds.keep(fd::scratch());
  const int err = fds.keep(fd::scratch());
  const int in = fds.keep(open("/dev/null", O_RDONLY));
  if (out < 0 || err < 0 || in < 0) {
    ADD_FAILURE() << "cannot set up the run's files";
    return r;
  }
  int to = out;
  if (how.out == Out::Full) {
    to = fds.keep(open("/dev/full", O_WRONLY));
    if (to < 0) {
      r.cannot = fd::failed("no /dev/full here", errno);
      return r;
    }
  }
  if (how.out == Out::ReaderGone) {
    // The read end is closed before the child exists, so no process ever
    // holds it and the first write meets no reader.
    int p[2];
    if (pipe(p) != 0) {
      ADD_FAILURE() << fd::failed("cannot make a pipe", errno);
      return r;
    }
    close(p[0]);
    to = fds.keep(p[1]);
  }
  // The child's word on what went wrong before the program ran, which
  // reaches end of file, empty, once the program is running; and for a
  // watched run, a socket to pass the supervisor's end over.
  int word[2] = {-1, -1}, sock[2] = {-1, -1};
  const bool made =
      pipe(word) == 0 &&
      (!how.watch || socketpair(AF_UNIX, SOCK_STREAM, 0, sock) == 0);
  const int error = errno;
  for (int *d : {&word[0], &word[1], &sock[0], &sock[1]})
    *d = fds.keep(*d);
  if (!made) {
    ADD_FAILURE() << fd::failed("cannot make the run's pipes", error);
    return r;
  }
  if (to < 0 || word[0] < 0 || word[1] < 0 ||
      (how.watch && (sock[0] < 0 || sock[1] < 0))) {
    ADD_FAILURE() << "cannot set up the run's descriptors";
    return r;
  }
  // A child that neither passes the listener on nor ends is not waited for
  // past the run's time.
  const timeval limit = {kLimit, 0};
  if (how.watch)
    (void)setsockopt(sock[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const std::string path = program();
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), how.args.begin(), how.args.end());
  std::vector<char *> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string &a : argv_text)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);

  const pid_t test = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << fd::failed("cannot start a child process", errno);
    return r;
  }
  if (pid == 0) {
#ifdef __linux__
    // Should the test end first, however it ends, the program goes with it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test)
      _exit(127);
#endif
    // A group of its own, which the test ends with it: whatever the program
    // started goes too.
    (void)setpgid(0, 0);
    if (dup2(in, STDIN_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
        (how.out == Out::Closed ? close(STDOUT_FILENO) != 0 && errno != EBADF
                                : dup2(to, STDOUT_FILENO) < 0))
      give_up(word[1], kNotStarted,
              fd::failed("cannot set up the standard streams", errno));
    if (std::signal(SIGPIPE, how.ignore_sigpipe ? SIG_IGN : SIG_DFL) == SIG_ERR)
      give_up(word[1], kNotStarted,
              fd::failed("cannot set SIGPIPE's disposition", errno));
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
#ifdef LNKO_SUPERVISOR
    if (how.watch) {
      const std::string why = hand_over(sock[1]);
      if (!why.empty())
        give_up(word[1], kCannot, why);
    }
#endif
    // The program gets its standard streams and nothing else of the test's;
    // the word goes as 3, closed by a successful exec.
    if (dup2(word[1], 3) < 0 || fcntl(3, F_SETFD, FD_CLOEXEC) != 0)
      give_up(word[1], kNotStarted,
              fd::failed("cannot set up the descriptors", errno));
    close_from(4);
    execv(argv[0], argv.data());
    give_up(3, kNotStarted, std::strerror(errno));
  }

  fds.drop(word[1]); // so that the word ends with the child's exec or exit
  (void)setpgid(pid, pid); // the child may not have made its group yet
  Supervision s;
  s.pid = pid;
#ifdef LNKO_SUPERVISOR
  if (how.watch) {
    fds.drop(sock[1]); // so that a child that ends early is seen to
    s.watch = *how.watch;
    s.listener = fds.keep(take_over(sock[0]));
  }
#endif
  // Waits for the program to end, answering its calls if they are watched,
  // then ends its group, what it left running included, before its status
  // is collected: until then the group's number cannot be anyone else's.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kLimit);
  for (;;) {
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
      ADD_FAILURE() << fd::failed("cannot wait for the program", errno);
      break;
    }
    if (ended.si_pid != 0)
      break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << path << " did not end within " << kLimit
                    << " seconds: it was killed";
      break;
    }
#ifdef LNKO_SUPERVISOR
    if (s.listener >= 0) {
      answer(s, 5);
      continue;
    }
#endif
    (void)poll(nullptr, 0, 2);
  }
  (void)kill(-pid, SIGKILL);
  if (waitpid(pid, &r.status, 0) != pid)
    ADD_FAILURE() << fd::failed("cannot collect the program's status", errno);
  r.calls = std::move(s.calls);
  r.cannot = s.cannot;

  std::string said;
  {
    char buf[512];
    for (ssize_t n; (n = read(word[0], buf, sizeof buf)) > 0;)
      said.append(buf, static_cast<std::size_t>(n));
  }
  // Nothing the test goes on to check would mean anything: this ends it.
  if (!said.empty() && said[0] == kNotStarted)
    throw std::runtime_error("cannot start " + path +
                             (path[0] == '/' ? "" : " (from " + here() + ")") +
                             ": " + said.substr(1));
  if (!said.empty())
    r.cannot = said.substr(1);
  r.out = fd::contents(out);
  r.err = fd::contents(err);
  return r;
}
