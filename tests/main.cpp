// The tests' entry point: GoogleTest's own, but for standard output, which
// is made fully buffered before anything is written to it, as it is on a
// pipe or a file. On a terminal it would flush each line by itself, and a
// routine that left its line in the buffer would pass for one that sent it.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char **argv) {
  (void)std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
