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
#include <sys/wait.h>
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
  iovec local = {to, n};
  iovec remote = {reinterpret_cast<void *>(static_cast<std::uintptr_t>(at)), n};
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

// Whether the program has ended, leaving it for the caller to collect.
bool ended(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

} // namespace

std::string hand_over(int sock) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr)
    return "cannot set up a system call filter";
  // Argument 0, the descriptor, is standard output.
  const scmp_arg_cmp on_stdout = {0, SCMP_CMP_EQ, STDOUT_FILENO, 0};
  int e = 0;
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

std::string supervise(int listener, pid_t pid, const Watch &w,
                      std::vector<std::string> &calls) {
  std::string cannot;
  seccomp_notif *req = nullptr;
  seccomp_notif_resp *resp = nullptr;
  if (const int e = seccomp_notify_alloc(&req, &resp)) {
    cannot = fd::failed("cannot answer the program's calls", -e);
    kill(pid, SIGKILL);
  }
  for (int n = 0; req != nullptr;) {
    pollfd p = {listener, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      cannot = fd::failed("cannot wait for the program's calls", errno);
      kill(pid, SIGKILL);
      break;
    }
    if (ready <= 0 || (p.revents & POLLIN) == 0) {
      // Nothing to answer: the program may have ended (a kernel that does
      // not report that on the listener is covered by the time-out).
      if (ended(pid))
        break;
      continue;
    }
    // The kernel takes only a zeroed request to fill in.
    std::memset(req, 0, sizeof *req);
    if (seccomp_notify_receive(listener, req) != 0)
      continue; // the call was interrupted, or the program is gone
    std::memset(resp, 0, sizeof *resp);
    resp->id = req->id;
    int error = 0;
    if (req->data.nr == SCMP_SYS(close)) {
      error = w.close_error;
    } else {
      ++n;
      if (w.record && cannot.empty()) {
        calls.emplace_back();
        if (const int e = given(pid, req->data, calls.back()))
          cannot = fd::failed("cannot read what the program writes", e);
      }
      if (n == w.fail)
        error = w.fail_error;
    }
    if (error != 0)
      resp->error = -error;
    else
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    // A program killed meanwhile makes this fail; the next turn sees it gone.
    (void)seccomp_notify_respond(listener, resp);
  }
  if (req != nullptr)
    seccomp_notify_free(req, resp);
  return cannot;
}
