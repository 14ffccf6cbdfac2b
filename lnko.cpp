// The step counter, the report's line writer and the two GCD routines.
#include "lnko.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

int lepes;
int werr;

namespace {

// Keeps the reason of the first write to standard output that failed, for
// main to report. Called right after the call that reported the failure,
// while errno still holds its reason.
void failed() {
  if (werr == 0)
    werr = errno != 0 ? errno : EIO;
}

// Hands s to the stream; a null s counts as empty.
void out(const char *s) {
  if (s != nullptr && std::fputs(s, stdout) == EOF)
    failed();
}

// Sends the line just handed to the stream on its way.
void sent() {
  if (std::fflush(stdout) == EOF)
    failed();
}

// Counts one pass. At the top of the range the counter stays put rather than
// overflow.
void step() {
  if (lepes < INT_MAX)
    ++lepes;
}

} // namespace

// Lines are put together from fputs and to_chars rather than printf: the
// whole run is little more than process start-up, and the format
// interpreter would be a good part of what is left. A null text or label is
// written as an empty one.
void put(const char *text) {
  out(text);
  out("\n");
  sent();
}

void put(const char *label, int v) {
  char num[13]; // room for "-2147483648\n" and the terminating null
  const std::to_chars_result r = std::to_chars(num, num + sizeof num - 2, v);
  r.ptr[0] = '\n';
  r.ptr[1] = '\0';
  out(label);
  out(num);
  sent();
}

void close_out() {
  if (std::fclose(stdout) == EOF)
    failed();
}

int lnko(int a, int b) {
  bool l = false;
  int d = 0;
  const int n = a < b ? a : b;
  // The candidate is raised at the top of the pass, while it is still below
  // n, so it never goes past n, not even when n is INT_MAX.
  for (int i = 0; i < n;) {
    ++i;
    step();
    if (a % i == 0 && b % i == 0) {
      if (l) {
        if (i > d)
          d = i;
      } else {
        l = true;
        d = i;
      }
    }
  }
  put("lep:", lepes);
  return d;
}

int lnko2(int a, int b) {
  // Below 1 the subtractions would never meet (a 0) or could overflow
  // (a negative): treat both as 0, which makes no pass and returns 0.
  if (a < 1 || b < 1)
    a = b = 0;
  while (a != b) {
    if (a > b)
      a -= b;
    if (b > a)
      b -= a;
    step();
  }
  put("lep:", lepes);
  return a;
}
