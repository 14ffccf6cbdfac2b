// File descriptors for the tests: the few calls they need, under the names
// each system gives them, and scratch files kept clear of the standard
// streams.
#ifndef LNKO_TESTS_FDS_HPP
#define LNKO_TESTS_FDS_HPP

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace fd {

#ifdef _WIN32
inline int of(std::FILE *f) { return _fileno(f); }
inline int dup(int d) { return _dup(d); }
inline int dup2(int d, int to) { return _dup2(d, to); }
inline int close(int d) { return _close(d); }
inline bool rewind(int d) { return _lseeki64(d, 0, SEEK_SET) == 0; }
inline int read(int d, char *buf, unsigned n) { return _read(d, buf, n); }
// Puts d back in text mode, which standard output starts in: a descriptor
// made by dup2 takes the mode of the one it copies, and a scratch file's is
// binary.
inline void as_text(int d) { (void)_setmode(d, _O_TEXT); }
// The end of a line in the system's text convention.
constexpr char kNewline[] = "\r\n";
#else
inline int of(std::FILE *f) { return fileno(f); }
using ::close;
using ::dup;
using ::dup2;
using ::read;
inline bool rewind(int d) { return lseek(d, 0, SEEK_SET) == 0; }
inline void as_text(int) {} // files have no modes here
constexpr char kNewline[] = "\n";
#endif

// "what: reason" for a call that failed with `error`, for a test's message.
inline std::string failed(const char *what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// A copy of d numbered 3 or more, in place of d (which is closed). Whoever
// started the tests may have closed a standard stream; a scratch descriptor
// given its number would take in what is written there, or be overwritten
// when a child process sets up its own standard streams.
inline int lift(int d) {
  int low[3];
  int n = 0;
  while (d >= 0 && d <= 2) {
    low[n++] = d;
    d = fd::dup(d);
  }
  while (n > 0)
    fd::close(low[--n]);
  return d;
}

// An empty scratch file open for reading and writing, numbered 3 or more and
// gone once closed; -1 if none can be made.
#ifdef _WIN32
// In the temporary folder: tmpfile() there would use the root of the drive,
// which a user without administrator rights may not write to.
inline int scratch() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char *name = _tempnam(nullptr, "lnko");
    if (name == nullptr)
      return -1;
    const int d =
        _open(name, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
              _S_IREAD | _S_IWRITE);
    if (d >= 0) {
      std::free(name);
      return lift(d);
    }
    const int error = errno;
    std::free(name);
    if (error != EEXIST)
      return -1;
  }
  return -1;
}
#else
inline int scratch() {
  std::FILE *tmp = std::tmpfile();
  if (tmp == nullptr)
    return -1;
  const int d = lift(fd::dup(fd::of(tmp)));
  (void)std::fclose(tmp); // d keeps the file, and it is read through d alone
  return d;
}
#endif

// Everything in the file open on d, from its start.
inline std::string contents(int d) {
  std::string s;
  char buf[4096];
  if (fd::rewind(d))
    for (int n; (n = static_cast<int>(fd::read(d, buf, sizeof buf))) > 0;)
      s.append(buf, static_cast<std::size_t>(n));
  return s;
}

} // namespace fd

#endif
