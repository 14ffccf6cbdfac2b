#include "lnko.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>

int lepes;
int werr;

namespace {

// Flushes the line just formatted (which wrote `n` bytes, negative on
// failure) and keeps the reason of the first failure for main to report.
void sent(int n) {
  if ((std::fflush(stdout) == EOF || n < 0) && werr == 0)
    werr = errno != 0 ? errno : EIO;
}

// Counts one pass. At the top of the range the counter stays put rather than
// overflow.
void step() {
  if (lepes < INT_MAX)
    ++lepes;
}

} // namespace

void put(const char *text) { sent(std::printf("%s\n", text)); }

void put(const char *label, int v) { sent(std::printf("%s%d\n", label, v)); }

int lnko(int a, int b) {
  bool l = false;
  int d = 0;
  int n = a < b ? a : b;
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
