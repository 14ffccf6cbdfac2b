// The two routines on their own, result, counter and step line per call, and
// the line writer they share.
#include "lnko.hpp"

#include <gtest/gtest.h>

#include "fds.hpp"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <string>

namespace {

// text as the program writes it on this system: each "\n" becomes the
// system's end of line.
std::string lines(const char *text) {
  std::string s;
  for (; *text != '\0'; ++text)
    s += *text == '\n' ? fd::kNewline : std::string(1, *text);
  return s;
}

struct Case {
  int a, b;
  int before; // lepes on entry
  int result;
  int after; // lepes on return
  const char *line;
};

// Runs f with standard output sent to a scratch file and returns what had
// reached the file when f returned, before anyone else flushed the stream,
// so a line left sitting in the buffer does not count.
template <typename F> std::string written_by(F f) {
  if (std::fflush(stdout) != 0) {
    ADD_FAILURE() << "cannot flush standard output";
    return "";
  }
  const int file = fd::scratch();
  const int saved = fd::lift(fd::dup(1));
  if (file < 0 || saved < 0 || fd::dup2(file, 1) < 0) {
    ADD_FAILURE() << "cannot redirect standard output";
    for (const int d : {file, saved})
      if (d >= 0)
        fd::close(d);
    return "";
  }
  fd::as_text(1);
  f();
  std::string s = fd::contents(file);
  // Whatever f left behind goes to the file, not the log; it does not count
  // either way.
  (void)std::fflush(stdout);
  fd::dup2(saved, 1);
  fd::close(saved);
  fd::close(file);
  return s;
}

template <std::size_t N>
void check(const char *name, int (*f)(int, int), const Case (&cases)[N]) {
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << name << "(" << c.a << ", " << c.b
                                    << ") with lepes " << c.before);
    lepes = c.before;
    int r = -1;
    const std::string out = written_by([&] { r = f(c.a, c.b); });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(lepes, c.after);
    EXPECT_EQ(out, lines(c.line));
  }
}

TEST(Lnko, TriesEveryCandidateUpToTheSmallerArgument) {
  const Case cases[] = {
      {1234, 24, 0, 2, 24, "lep:24\n"},
      {24, 1234, 0, 2, 24, "lep:24\n"},
      {24, 24, 0, 24, 24, "lep:24\n"},
      {1, 5, 0, 1, 1, "lep:1\n"},
      {17, 5, 0, 1, 5, "lep:5\n"},
      {INT_MAX, 6, 0, 1, 6, "lep:6\n"},
      {12, 18, 0, 6, 12, "lep:12\n"},
      // The step line shows the running count, not this call's alone.
      {1234, 24, 10, 2, 34, "lep:34\n"},
      // Outside the domain: no candidate, counter unchanged, result 0.
      {0, 5, 7, 0, 7, "lep:7\n"},
      {5, 0, 7, 0, 7, "lep:7\n"},
      {0, 0, 0, 0, 0, "lep:0\n"},
      {-3, 5, 0, 0, 0, "lep:0\n"},
      {INT_MIN, INT_MIN, 0, 0, 0, "lep:0\n"},
      {INT_MIN, INT_MAX, 0, 0, 0, "lep:0\n"},
      // The counter climbs to the top of its range and stays there.
      {3, 3, INT_MAX - 1, 3, INT_MAX, "lep:2147483647\n"},
      {3, 3, INT_MAX, 3, INT_MAX, "lep:2147483647\n"},
  };
  check("lnko", lnko, cases);
}

TEST(Lnko2, SubtractsTheSmallerUntilBothAreEqual) {
  const Case cases[] = {
      {1234, 24, 0, 2, 54, "lep:54\n"},
      // a - b comes first in a pass, so the order of the arguments counts.
      {24, 1234, 0, 2, 55, "lep:55\n"},
      {18, 12, 0, 6, 1, "lep:1\n"},
      {12, 18, 0, 6, 2, "lep:2\n"},
      {5, 1, 0, 1, 4, "lep:4\n"},
      {1, 5, 0, 1, 4, "lep:4\n"},
      {7, 7, 5, 7, 5, "lep:5\n"},
      {INT_MAX, INT_MAX, 0, INT_MAX, 0, "lep:0\n"},
      {1234, 24, 10, 2, 64, "lep:64\n"},
      // Outside the domain: no pass (where the loop would never end or would
      // overflow), counter unchanged, result 0.
      {0, 5, 7, 0, 7, "lep:7\n"},
      {5, 0, 7, 0, 7, "lep:7\n"},
      {0, 0, 0, 0, 0, "lep:0\n"},
      {-4, 6, 0, 0, 0, "lep:0\n"},
      {-3, -3, 0, 0, 0, "lep:0\n"},
      {INT_MIN, INT_MAX, 0, 0, 0, "lep:0\n"},
      {INT_MAX, INT_MIN, 0, 0, 0, "lep:0\n"},
      // The counter climbs to the top of its range and stays there.
      {5, 1, INT_MAX - 2, 1, INT_MAX, "lep:2147483647\n"},
      {2, 1, INT_MAX, 1, INT_MAX, "lep:2147483647\n"},
  };
  check("lnko2", lnko2, cases);
}

TEST(Put, WritesANullTextAsEmptyAndEveryIntInFull) {
  EXPECT_EQ(written_by([] { put(nullptr); }), lines("\n"));
  EXPECT_EQ(written_by([] { put(nullptr, INT_MIN); }), lines("-2147483648\n"));
  EXPECT_EQ(written_by([] { put("x", INT_MAX); }), lines("x2147483647\n"));
}

} // namespace
