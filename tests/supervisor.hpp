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

// Answers the calls of the program `pid` as `w` says until it has ended (or
// kills it, if the calls can no longer be answered), leaving its status for
// the caller to collect. Every call goes through but those `w` makes fail. With
// w.record, `calls` gets what each output call was given. Returns why the calls
// could not be read; empty if they could.
std::string supervise(int listener, pid_t pid, const Watch &w,
                      std::vector<std::string> &calls);

#endif
