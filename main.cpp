// Computes the greatest common divisor of 1234 and 24 by two methods and
// reports each result with the number of loop passes it took.
#include "lnko.hpp"

#include <cstdio>
#include <cstring>

int main() {
  // A run is little more than process start-up; a static buffer for
  // standard output spares it setting up the heap for stdio's own. Should
  // that fail, the stream keeps the buffer it would have had anyway.
  static char buf[BUFSIZ];
  (void)std::setvbuf(stdout, buf, _IOFBF, sizeof buf);

  put("Hello world!");
  put("lnko 1234 24 ");

  const int f = lnko(1234, 24);
  put("feltmax: ", f);

  lepes = 0;
  const int e = lnko2(1234, 24);
  put("eukle: ", e);
  close_out();

  // A report that did not reach its reader is not a success.
  if (werr != 0) {
    // If standard error cannot be written either, there is nowhere left to
    // say so: the exit status still tells.
    (void)std::fprintf(stderr, "lnko: write error: %s\n", std::strerror(werr));
    return 1;
  }
  return 0;
}
