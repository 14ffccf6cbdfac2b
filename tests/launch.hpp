// Starting the program as a child process, with its standard streams set up
// by hand, and collecting what it did (POSIX).
#ifndef LNKO_TESTS_LAUNCH_HPP
#define LNKO_TESTS_LAUNCH_HPP

#include "supervisor.hpp"

#include <optional>
#include <string>
#include <vector>

// Where the program's standard output goes.
enum class Out : unsigned char {
  File,       // a scratch file
  Full,       // /dev/full: every write fails for want of space
  Closed,     // nowhere: the descriptor is closed
  ReaderGone, // a pipe whose reader has gone
};

struct Launch {
  std::vector<std::string> args; // the program's arguments, after its name
  Out out = Out::File;
  std::optional<Watch> watch;  // its calls on standard output, answered so
  bool ignore_sigpipe = false; // as a shell leaves it otherwise
};

struct Outcome {
  int status = -1; // as waitpid reports it; -1 if it could not be collected
  std::string out, err;
  std::vector<std::string> calls; // what each output call was given
  std::string cannot; // why the run could not be made as asked; empty if it was
};

// The program under test: the build's own, unless LNKO_BIN names another
// (the same sources built against another C library, say).
std::string program();

// Runs the program as `how` says, standard input from /dev/null, standard
// error to a scratch file and no other descriptor of the test's, and waits
// for it, for at most kLimit seconds: a program still running then is killed
// and the test fails, saying so. A program that cannot be started ends the
// test, as failed, with an exception that names it and the reason.
constexpr int kLimit = 10;
Outcome run(const Launch &how);

bool exited(const Outcome &r, int code);
bool killed_by(const Outcome &r, int signal);

// What `r` shows of the run, for a failed check: how it ended, in words
// ("exited with status 1"), and its standard error.
std::string shown(const Outcome &r);

#endif
