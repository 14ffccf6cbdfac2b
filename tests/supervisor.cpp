// The supervisor, on libseccomp's user notifications.
#include "supervisor.hpp"

#include "fds.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// A one-byte message with room for one descriptor passed along with it.
struct FdMessage {
  char token = 0;
  iovec one = {&token, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  FdMessage() {
    msg.msg_iov = &one;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
  }
  FdMessage(const FdMessage &) = delete; // msg points into this object
  FdMessage &operator=(const FdMessage &) = delete;
};

// Copies n bytes at `at` in process pid; 0 if it could, else the reason.
int peek(pid_t pid, std::uint64_t at, void *to, std::size_t n) {
  if (n == 0)
    return 0;
  const iovec local = {to, n};
  const iovec remote = {
      reinterpret_cast<void *>(static_cast<std::uintptr_t>(at)), n};
  const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (got < 0)
    return errno;
  return got == static_cast<ssize_t>(n) ? 0 : EFAULT;
}

// Appends to s the bytes that a write or writev, stopped on its way into the
// kernel, hands over; 0 if it could, else the reason.
int given(pid_t pid, const seccomp_data &call, std::string &s) {
  constexpr std::uint64_t kMax = 4096; // far more than any line
  std::vector<iovec> parts;
  if (call.nr == SCMP_SYS(write)) {
    parts.push_back(
        {reinterpret_cast<void *>(static_cast<std::uintptr_t>(call.args[1])),
         static_cast<std::size_t>(
             std::min<std::uint64_t>(call.args[2], kMax))});
  } else {
    parts.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(call.args[2], 64)));
    if (const int e =
            peek(pid, call.args[1], parts.data(), parts.size() * sizeof(iovec)))
      return e;
  }
  for (const iovec &p : parts) {
    std::string part(std::min<std::size_t>(p.iov_len, kMax), '\0');
    if (const int e = peek(pid, reinterpret_cast<std::uintptr_t>(p.iov_base),
                           &part[0], part.size()))
      return e;
    s += part;
  }
  return 0;
}

// Records that the calls cannot be answered, and why, and ends the program:
// a call left unanswered would keep it waiting for good.
void stop(Supervision &s, const char *what, int error) {
  if (s.cannot.empty())
    s.cannot = fd::failed(what, error);
  kill(s.pid, SIGKILL);
}

// The reason of a failed libseccomp call that returned rc: the system's own
// error is left in errno when the library reports ECANCELED.
int reason(int rc) { return rc == -ECANCELED ? errno : -rc; }

// Recording stops after this many calls: a program that keeps writing would
// otherwise fill the test's memory before its time is up.
constexpr std::size_t kMaxCalls = 100;

} // namespace

std::string hand_over(int sock) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr)
    return "cannot set up a system call filter";
  // Argument 0, the descriptor, is standard output.
  const scmp_arg_cmp on_stdout = {0, SCMP_CMP_EQ, STDOUT_FILENO, 0};
  int e = 0;
#if SCMP_VER_MAJOR > 2 || (SCMP_VER_MAJOR == 2 && SCMP_VER_MINOR >= 6)
  // Once the supervisor has read a call, only a fatal signal may cut the
  // program's wait for the answer short (Linux 5.19 and later). Otherwise a
  // signal that comes as the call is let through makes the program make it
  // again, which the supervisor cannot tell from a call of its own, and the
  // count is off. Older systems go without.
  (void)seccomp_attr_set(ctx, SCMP_FLTATR_CTL_WAITKILL, 1);
#endif
  for (const int call : {SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(close)})
    if (e == 0)
      e = seccomp_rule_add_array(ctx, SCMP_ACT_NOTIFY, call, 1, &on_stdout);
  if (e == 0)
    e = seccomp_load(ctx);
  const int listener = e == 0 ? seccomp_notify_fd(ctx) : -1;
  seccomp_release(ctx);
  if (e != 0)
    return fd::failed("cannot install a system call filter", -e);
  if (listener < 0)
    return fd::failed("no listener for the system call filter", -listener);

  FdMessage m;
  cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &listener, sizeof listener);
  const bool sent = sendmsg(sock, &m.msg, 0) == 1;
  const int error = errno;
  close(listener);
  return sent ? "" : fd::failed("cannot pass on the filter's listener", error);
}

int take_over(int sock) {
  FdMessage m;
  if (recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC) != 1)
    return -1;
  const cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS)
    return -1;
  int l = -1;
  std::memcpy(&l, CMSG_DATA(c), sizeof l);
  return fd::lift(l);
}

void answer(Supervision &s, int ms) {
  pollfd p = {s.listener, POLLIN, 0};
  const int ready = poll(&p, 1, ms);
  if (ready <= 0)
    return; // nothing yet, or a signal: the caller checks on the program
  if ((p.revents & POLLIN) == 0) {
    // The listener has hung up: the program has ended, and the caller
    // collects it at its next look. Wait, rather than come straight back.
    (void)poll(nullptr, 0, ms);
    return;
  }
  seccomp_notif *req = nullptr;
  seccomp_notif_resp *resp = nullptr;
  if (const int rc = seccomp_notify_alloc(&req, &resp)) {
    stop(s, "cannot answer the program's calls", -rc);
    return;
  }
  // The kernel takes only a zeroed request to fill in.
  std::memset(req, 0, sizeof *req);
  if (const int rc = seccomp_notify_receive(s.listener, req)) {
    // ENOENT: the call was interrupted, or the program is gone, before it
    // could be read.
    const int e = reason(rc);
    if (e != ENOENT && e != EINTR)
      stop(s, "cannot read the program's calls", e);
    seccomp_notify_free(req, resp);
    return;
  }
  const bool output = req->data.nr != SCMP_SYS(close);
  const bool recorded = output && s.watch.record && s.calls.size() < kMaxCalls;
  int error = s.watch.close_error;
  if (output)
    error = s.answered + 1 == s.watch.fail ? s.watch.fail_error : 0;
  std::string text;
  const int unread = recorded ? given(s.pid, req->data, text) : 0;
  std::memset(resp, 0, sizeof *resp);
  resp->id = req->id;
  if (error != 0)
    resp->error = -error;
  else
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  if (const int rc = seccomp_notify_respond(s.listener, resp)) {
    // ENOENT: a signal interrupted the call before the answer came, and the
    // program makes it again, under a new id. It is counted then, not now.
    // Anything else (a kernel that cannot let a call go on, before Linux
    // 5.5) leaves the call pending for good.
    const int e = reason(rc);
    if (e != ENOENT)
      stop(s, "the system refused the answer to the program's call", e);
  } else if (output) {
    ++s.answered;
    if (unread != 0)
      stop(s, "cannot read what the program writes", unread);
    else if (recorded)
      s.calls.push_back(text);
  }
  seccomp_notify_free(req, resp);
}
