// Answering a child's system calls on its standard output as they are made,
// through Linux's seccomp (libseccomp): a chosen write, or the close, can be
// made to fail, and what each write hands over can be kept. Output calls,
// write and writev alike (whichever the C library uses), are numbered from 1.
#ifndef LNKO_TESTS_SUPERVISOR_HPP
#define LNKO_TESTS_SUPERVISOR_HPP

#include <string>
#include <sys/types.h>
#include <vector>

struct Watch {
  int fail = 0;        // the output call with this number fails...
  int fail_error = 0;  // ...with this error
  int close_error = 0; // closing standard output fails with this, if not 0
  bool record = false; // keep what each output call is given
};

// In the child, before it runs the program: hands every write, writev and
// close on standard output, by this process and the program it then runs,
// to the supervisor, whose end goes over the socket `sock`. Returns why that
// could not be done; empty if it was.
std::string hand_over(int sock);

// In the test: the supervisor's end as the child passed it on, numbered 3 or
// more; -1 if the child ended without passing it.
int take_over(int sock);

// The test's side of a watched run.
struct Supervision {
  int listener = -1; // as take_over gave it
  pid_t pid = 0;     // the program
  Watch watch;
  int answered = 0;               // output calls answered so far
  std::vector<std::string> calls; // with watch.record, what each was given
  std::string cannot; // why the calls could not be answered; empty if they were
};

// Waits up to `ms` milliseconds for a call of the program's and answers it as
// s.watch says: it goes through unless the watch makes it fail. A call that
// cannot be read or answered kills the program and says why in s.cannot.
void answer(Supervision &s, int ms);

#endif
