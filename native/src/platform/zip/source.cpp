// Positioned, buffered reads of the archive file.
#include "platform/zip/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace pellmora::zip::detail {

Result<Source> Source::open(const std::filesystem::path& path) {
  int fd;
  // The open is retried when a signal interrupts it; O_CLOEXEC keeps the descriptor out of child
  // processes.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::io(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(Error::io(error));
  }
  // The size is read once here; read_at stops there, so anything appended to the file later is
  // never read.
  return Source(fd, static_cast<std::uint64_t>(st.st_size));
}

Result<Source> Source::duplicate() const {
  // The new descriptor shares the open file, but every read uses pread with its own offset, so the
  // two readers never disturb each other's position.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::io(errno));
  return Source(fd, size_);
}

Source::Source(Source&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      // The buffered bytes are not carried over: they are read again if needed.
      buffer_start_(other.tell()) {}

Source::~Source() {
  if (fd_ >= 0) ::close(fd_);
}

void Source::seek(std::uint64_t offset) {
  // A seek inside the buffered bytes, or exactly at their end, keeps the buffer: with
  // buffer_start_ 1000 and length_ 4096, seek(3000) sets pos_ to 2000.
  if (offset >= buffer_start_ && offset - buffer_start_ <= length_) {
    pos_ = static_cast<std::size_t>(offset - buffer_start_);
  } else {
    buffer_start_ = offset;
    length_ = 0;
    pos_ = 0;
  }
}

Result<std::size_t> Source::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // Short reads are repeated until out is full, the recorded size is reached, or pread reports the
  // end of the file.
  while (done < out.size() && offset + done < size_) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::span<const std::uint8_t>> Source::fill(std::uint64_t wanted) {
  if (pos_ >= length_) {
    const std::uint64_t offset = tell();
    const auto length =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, small_read, buffer_size));
    auto n = read_at(offset, std::span(buffer_.get(), length));
    if (!n) return std::unexpected(n.error());
    buffer_start_ = offset;
    length_ = *n;
    pos_ = 0;
  }
  return std::span<const std::uint8_t>(buffer_.get() + pos_, length_ - pos_);
}

Result<std::size_t> Source::read(std::span<std::uint8_t> out, std::uint64_t ahead) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t wanted = out.size() - done;
    // The bypass applies only when no buffered bytes remain, so those bytes are always copied out
    // first and the order is kept.
    if (pos_ >= length_ && wanted >= small_read) {
      // Large reads go straight to the caller rather than through the buffer.
      const std::uint64_t offset = tell();
      auto n = read_at(offset, out.subspan(done));
      if (!n) return std::unexpected(n.error());
      // The buffer is left empty at the new offset so that tell() moves past the bytes read; one
      // read_at already stops only at the end of the file.
      buffer_start_ = offset + *n;
      length_ = 0;
      pos_ = 0;
      done += *n;
      break;
    }
    auto view = fill(std::max<std::uint64_t>(ahead, wanted));
    if (!view) return std::unexpected(view.error());
    // An empty view means the end of the file.
    if (view->empty()) break;
    const std::size_t n = std::min(view->size(), wanted);
    std::memcpy(out.data() + done, view->data(), n);
    consume(n);
    done += n;
  }
  return done;
}

}  // namespace pellmora::zip::detail
