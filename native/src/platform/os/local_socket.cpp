/*
 * Wraps Unix-domain stream sockets named in the abstract namespace. `abstract_address` builds the
 * address both `connect` and `listen` use; `accept` waits for a client or a wake descriptor and
 * hands back a non-blocking connection. Sends and line reads on a connection retry after EINTR
 * and, on EAGAIN, wait through `wait_for` until a shared deadline. Each wrapper owns its
 * descriptor, gives it up on move, and closes it on destruction.
 */
#include "platform/os/local_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace pellmora::os {

namespace {

struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

std::expected<Address, int> abstract_address(std::string_view name) {
  // A name of exactly 107 bytes fills `sun_path` after the leading NUL.
  if (name.size() > kLocalNameLimit) return std::unexpected(ENAMETOOLONG);
  Address a;
  a.address.sun_family = AF_UNIX;
  // A leading NUL puts the name in the abstract namespace; its length is the
  // address's, with no terminator.
  a.address.sun_path[0] = '\0';
  std::memcpy(a.address.sun_path + 1, name.data(), name.size());
  // No terminator is counted: with `sun_path` at offset 2, as on Linux, "abc" gives a length of 2
  // + 1 + 3 = 6.
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Waits until `fd` is ready for `events` or `deadline` has passed.
std::expected<void, int> wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The rounding goes down, so less than a millisecond left already counts as timed out.
    if (left.count() <= 0) return std::unexpected(ETIMEDOUT);
    pollfd p{fd, events, 0};
    // One millisecond more makes poll wake at or after the deadline rather than just before it;
    // the 60 s cap only splits long waits, since each pass recomputes what is left.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace

std::expected<LocalConnection, int> LocalConnection::connect(std::string_view name) {
  auto address = abstract_address(name);
  if (!address) return std::unexpected(address.error());
  // Non-blocking, so `send` and `read_line` see EAGAIN and wait through `wait_for` rather than
  // blocking past the deadline.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return LocalConnection(fd);
}

std::expected<uid_t, int> LocalConnection::peer_uid() const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return std::unexpected(errno);
  return credentials.uid;
}

std::expected<void, int> LocalConnection::send(std::string_view data, Deadline deadline) const {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer come back as EPIPE instead of raising SIGPIPE; a partial
    // send just moves the view forward.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(errno);
    // The deadline is looked at only when the socket has no room, so a send that keeps making
    // progress is never timed out.
    if (auto ready = wait_for(fd_, POLLOUT, deadline); !ready) return ready;
  }
  return {};
}

std::expected<std::string, int> LocalConnection::read_line(std::size_t limit,
                                                           Deadline deadline) const {
  std::string line;
  char buf[256];
  while (line.size() < limit) {
    // Never asks for more than is left below `limit`, so the line cannot grow past it.
    const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, limit - line.size()), 0);
    if (n == 0) return std::unexpected(ECONNRESET);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(errno);
      if (auto ready = wait_for(fd_, POLLIN, deadline); !ready)
        return std::unexpected(ready.error());
      continue;
    }
    line.append(buf, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      // Bytes after the line end that came in the same receive are dropped and are not there for a
      // later read.
      line.resize(end + 1);  // what follows is no part of this line
      return line;
    }
  }
  // With a limit of 4, "abcd" and no line end gives EMSGSIZE here.
  return std::unexpected(EMSGSIZE);
}

LocalConnection::~LocalConnection() {
  close_fd(fd_);
}

std::expected<LocalListener, int> LocalListener::listen(std::string_view name) {
  auto address = abstract_address(name);
  if (!address) return std::unexpected(address.error());
  // Blocking: `accept` does its waiting in poll, and only connections taken from it are made
  // non-blocking.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0 ||
      ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return LocalListener(fd);
}

std::expected<LocalConnection, int> LocalListener::accept(int wake) const {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // The wake descriptor is checked first, so while it stays readable every call gives ECANCELED,
    // even with connections waiting.
    if (p[1].revents) return std::unexpected(ECANCELED);
    if (!(p[0].revents & POLLIN)) {
      // An error or hang-up on the listener without readable data is reported as EBADF.
      if (p[0].revents) return std::unexpected(EBADF);
      continue;
    }
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return LocalConnection(fd);
    // A connection its peer gave up meanwhile, or one more descriptor than we
    // may have for a moment: the next one may do.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    // Out of descriptors or memory: poll with no descriptors sleeps 100 ms, so the retry does not
    // spin.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::poll(nullptr, 0, 100);
      continue;
    }
    return std::unexpected(errno);
  }
}

LocalListener::~LocalListener() {
  close_fd(fd_);
}

}  // namespace pellmora::os
