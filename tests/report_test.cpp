// The real program, run as a user runs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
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

enum class Out { File, Full, Closed, ReaderGone };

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

// Runs argv[0] with standard input from /dev/null, standard output as `how`
// says and standard error to a scratch file. Exit status 127 means argv[0]
// could not be started.
Outcome run(std::vector<std::string> args, Out how) {
  std::FILE *out = std::tmpfile();
  std::FILE *err = std::tmpfile();
  int pipefd[2];
  if (out == nullptr || err == nullptr || pipe(pipefd) != 0) {
    ADD_FAILURE() << "cannot set up the run: " << std::strerror(errno);
    return {-1, "", ""};
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    switch (how) {
    case Out::File:
      dup2(fileno(out), STDOUT_FILENO);
      break;
    case Out::Full:
      dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
      break;
    case Out::Closed:
      close(STDOUT_FILENO);
      break;
    case Out::ReaderGone:
      close(pipefd[0]);
      dup2(pipefd[1], STDOUT_FILENO);
      break;
    }
    dup2(fileno(err), STDERR_FILENO);
    std::signal(SIGPIPE, SIG_DFL); // as a shell would leave it
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[0]);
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

TEST(Report, FailedWriteIsDiagnosedOnceWithStatusOne) {
  const struct {
    Out how;
    int error;
    const char *what;
  } cases[] = {
      {Out::Full, ENOSPC, "output is /dev/full"},
      {Out::Closed, EBADF, "output is closed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run({LNKO_BIN}, c.how);
    EXPECT_TRUE(exited(r, 1)) << "status " << r.status;
    EXPECT_EQ(r.err, std::string("lnko: write error: ") +
                         std::strerror(c.error) + "\n");
  }
}

TEST(Report, ReaderGoneEndsTheRunBySigpipe) {
  const Outcome r = run({LNKO_BIN}, Out::ReaderGone);
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGPIPE)
      << "status " << r.status;
  EXPECT_EQ(r.err, "");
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
