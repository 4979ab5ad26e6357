// Stream sockets of the Unix domain in the abstract namespace: named by a
// text, not by a file, so they need no writable folder and no path short
// enough for sun_path, and the kernel drops the name with the listener's last
// descriptor, so a crashed holder leaves nothing behind. Every descriptor is
// close-on-exec: a started game never keeps a name alive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace pellmora::os {

using Deadline = std::chrono::steady_clock::time_point;

// The longest name the abstract namespace holds: sun_path less its leading NUL.
inline constexpr std::size_t kLocalNameLimit = 107;

class LocalConnection {
 public:
  // Connects to the listener called `name` without waiting: ECONNREFUSED where
  // nobody listens under that name, EAGAIN where its queue is full.
  [[nodiscard]] static std::expected<LocalConnection, int> connect(std::string_view name);

  // The effective user id of the process at the other end, as the kernel
  // recorded it when the connection was made.
  [[nodiscard]] std::expected<uid_t, int> peer_uid() const;
  // Sends all of `data`, waiting for room no later than `deadline`.
  [[nodiscard]] std::expected<void, int> send(std::string_view data, Deadline deadline) const;
  // Reads up to and including the first line end, waiting no later than
  // `deadline` (ETIMEDOUT). EMSGSIZE where `limit` bytes bring no line end,
  // ECONNRESET where the other end closes first.
  [[nodiscard]] std::expected<std::string, int> read_line(std::size_t limit,
                                                          Deadline deadline) const;

  LocalConnection(LocalConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LocalConnection& operator=(LocalConnection&&) = delete;
  ~LocalConnection();

 private:
  friend class LocalListener;
  explicit LocalConnection(int fd) : fd_(fd) {}
  int fd_;
};

class LocalListener {
 public:
  // Takes the name `name` and listens on it: EADDRINUSE where another socket
  // has it, ENAMETOOLONG beyond kLocalNameLimit bytes.
  [[nodiscard]] static std::expected<LocalListener, int> listen(std::string_view name);

  // Waits for the next connection, or until `wake` (a descriptor) becomes
  // readable: ECANCELED then.
  [[nodiscard]] std::expected<LocalConnection, int> accept(int wake) const;

  LocalListener(LocalListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LocalListener& operator=(LocalListener&&) = delete;
  ~LocalListener();

 private:
  explicit LocalListener(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace pellmora::os
