// The real program, run as a user runs it: its report, its exit status, and
// what it does when its output cannot be written.
#include <gtest/gtest.h>

#include "launch.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The report, a line each, as the program writes it.
const std::vector<std::string> &lines() {
  static const std::vector<std::string> kLines = {
      "Hello world!\n", "lnko 1234 24 \n", "lep:24\n",
      "feltmax: 2\n",   "lep:54\n",        "eukle: 2\n",
  };
  return kLines;
}

// The report, but for line `less` (numbered from 1), if one is given: as it
// reaches the file when the write of that line fails.
std::string report(std::size_t less = 0) {
  std::string s;
  for (std::size_t i = 0; i < lines().size(); ++i)
    if (i + 1 != less)
      s += lines()[i];
  return s;
}

std::string diagnostic(int error) {
  return std::string("lnko: write error: ") + std::strerror(error) + "\n";
}

TEST(Report, IsTheSixLinesWithStatusZeroWhateverTheArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"1", "2"},
      {"--help", "-x", ""},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(testing::Message() << args.size() << " arguments");
    const Outcome r = run({args, Out::File, {}, false});
    EXPECT_TRUE(exited(r, 0)) << shown(r);
    EXPECT_EQ(r.out, report());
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
    Launch how;
    int error;
    std::string out;
  } cases[] = {
      {"output is /dev/full", {{}, Out::Full, {}, false}, ENOSPC, ""},
      {"output is closed", {{}, Out::Closed, {}, false}, EBADF, ""},
      {"one line's write fails",
       {{}, Out::File, line2, false},
       EFBIG,
       report(2)},
      {"closing the output fails",
       {{}, Out::File, at_close, false},
       ENOSPC,
       report()},
      {"a write and the close fail",
       {{}, Out::File, both, false},
       EFBIG,
       report(2)},
  };
  std::string cannot;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run(c.how);
    if (!r.cannot.empty()) {
      cannot += std::string("\n") + c.what + ": " + r.cannot;
      continue;
    }
    EXPECT_TRUE(exited(r, 1)) << shown(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, diagnostic(c.error));
  }
  if (!cannot.empty())
    GTEST_SKIP() << "not checked on this system:" << cannot;
}

// A reader that has gone away ends the program by SIGPIPE, as usual; a caller
// that ignores SIGPIPE gets the failed write instead.
TEST(Report, ReaderGoneEndsTheRunBySigpipeOrIsAWriteError) {
  const Outcome by_signal = run({{}, Out::ReaderGone, {}, false});
  EXPECT_TRUE(killed_by(by_signal, SIGPIPE)) << shown(by_signal);
  EXPECT_EQ(by_signal.err, "");

  const Outcome ignored =
      run({{}, Out::ReaderGone, {}, /*ignore_sigpipe=*/true});
  EXPECT_TRUE(exited(ignored, 1)) << shown(ignored);
  EXPECT_EQ(ignored.err, diagnostic(EPIPE));
}

// A reader on a pipe sees each line as soon as it is written: one output
// call per line, each handing over the whole line.
TEST(Report, EachLineGoesOutAsItsOwnWrite) {
  Watch record;
  record.record = true;
  const Outcome r = run({{}, Out::File, record, false});
  if (!r.cannot.empty())
    GTEST_SKIP() << "not checked on this system: " << r.cannot;
  ASSERT_TRUE(exited(r, 0)) << shown(r);
  EXPECT_EQ(r.calls, lines());
  EXPECT_EQ(r.out, report());
}

} // namespace
