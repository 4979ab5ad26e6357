// An exclusive lock that every process on the machine honours, held through
// a file: the kernel drops it when its holder ends, however it ends, so a
// crash never leaves a stale lock behind.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

namespace pellmora::os {

class FileLock {
 public:
  // Opens `path`, creating it where it is missing, and takes the lock without
  // waiting. Nothing when another holder has it; the errno of the open where
  // the file cannot be had. A symbolic link at `path` is replaced by a file of
  // our own, never followed.
  [[nodiscard]] static std::expected<std::optional<FileLock>, int> try_lock(
      const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace pellmora::os
