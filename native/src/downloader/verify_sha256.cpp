// The archive checksum check: the file streamed through SHA-256 in reads of
// one fixed buffer, compared with the manifest's text without regard to
// letter case.
#include "downloader/verify_sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/crypto/sha256.hpp"
#include "platform/os/os.hpp"

namespace pellmora {
namespace {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  ~ReadOnlyFile() { ::close(fd_); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::expected<ChecksumMatch, std::string> verify_sha256(const std::filesystem::path& path,
                                                        std::string_view expected) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os::error_text(errno));
  const ReadOnlyFile file(fd);
  // The whole file is read once, front to back.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  crypto::Sha256 sha256;
  // Sized for throughput: with SHA instructions the digest runs at memory
  // speed and 8 KiB reads spend a sixth of the time in system calls; from
  // 128 KiB on they cost nothing more. One buffer, whatever the file's size,
  // so memory stays flat.
  constexpr std::size_t buffer_size = 128 * 1024;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
  while (true) {
    const ssize_t n = ::read(file.fd(), buffer.get(), buffer_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os::error_text(errno));
    }
    if (n == 0) break;
    sha256.update(std::span(buffer.get(), static_cast<std::size_t>(n)));
  }
  const std::string computed = crypto::to_hex(sha256.finish());

  constexpr std::string_view prefix = "sha256:";
  if (expected.starts_with(prefix)) expected.remove_prefix(prefix.size());
  // The computed text is lower case already; only the expected one needs
  // folding, and ASCII folding is all: nothing else maps to a hex digit.
  const bool same = std::ranges::equal(computed, expected, {}, {}, ascii_lower);
  return same ? ChecksumMatch::Match : ChecksumMatch::Mismatch;
}

}  // namespace pellmora
