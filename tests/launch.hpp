// Starting the program as a child process, with its standard streams set up
// by hand, and collecting what it did (POSIX).
#ifndef LNKO_TESTS_LAUNCH_HPP
#define LNKO_TESTS_LAUNCH_HPP

#include "supervisor.hpp"

#include <optional>
#include <string>
#include <vector>

// Where the program's standard output goes.
enum class Out {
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
  int status = -1; // as waitpid reports it
  std::string out, err;
  std::vector<std::string> calls; // what each output call was given
  std::string cannot; // why the run could not be made as asked; empty if it was
};

// The program under test: the build's own, unless LNKO_BIN names another
// (the same sources built against another C library, say).
std::string program();

// Runs the program as `how` says, standard input from /dev/null and standard
// error to a scratch file, and waits for it. A program that cannot be
// started ends the test, as failed, with an exception that names it and the
// reason.
Outcome run(const Launch &how);

bool exited(const Outcome &r, int code);
bool killed_by(const Outcome &r, int signal);

// What `r` shows of the run, for a failed check.
std::string shown(const Outcome &r);

#endif
