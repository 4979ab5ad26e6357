#include "platform/os/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace pellmora::os {

namespace {

int open_lock_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<std::optional<FileLock>, int> FileLock::try_lock(const std::filesystem::path& path) {
  int fd = open_lock_file(path);
  // Only ever a link someone else put there: the lock file itself is never
  // removed, since a holder of the old one would then not exclude a holder
  // of the new one.
  if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) fd = open_lock_file(path);
  if (fd < 0) return std::unexpected(errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::optional<FileLock>(FileLock(fd));
  const int err = errno;
  if (err == EWOULDBLOCK) {
    ::close(fd);
    return std::optional<FileLock>();
  }
  // A file system that keeps no locks (some network and FUSE mounts) cannot
  // exclude other processes; the work goes on there as it would without us.
  return std::optional<FileLock>(FileLock(fd));
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pellmora::os
