// The archive file as the reader sees it: positioned reads through one
// buffer, so decoders take their input straight from that buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/zip/zip.hpp"

namespace pellmora::zip::detail {

class Source {
 public:
  // Sized for throughput, not for any caller: each refill is one system
  // call and hands a decoder one long run of input; at 8 KiB the calls and
  // zlib's restarts between them cost a fifth of the unpacking's time. One
  // buffer per reader, whatever the archive's size, so memory stays flat.
  static constexpr std::size_t buffer_size = 256 * 1024;
  // What a refill reads at least, and the size from which a read bypasses
  // the buffer: a local header and its name, or a small entry, cost no more
  // than themselves.
  static constexpr std::size_t small_read = 4096;

  [[nodiscard]] static Result<Source> open(const std::filesystem::path& path);
  // The same file through a descriptor of its own, at its start.
  [[nodiscard]] Result<Source> duplicate() const;

  Source(Source&& other) noexcept;
  Source& operator=(Source&&) = delete;
  Source(const Source&) = delete;
  ~Source();

  std::uint64_t size() const { return size_; }
  std::uint64_t tell() const { return buffer_start_ + pos_; }
  void seek(std::uint64_t offset);

  // The buffered bytes at the current position, refilled when used up with
  // about `wanted` bytes (at least small_read, at most buffer_size); empty at
  // the end of the file.
  [[nodiscard]] Result<std::span<const std::uint8_t>> fill(std::uint64_t wanted = buffer_size);
  void consume(std::size_t n) { pos_ += n; }

  // Fills `out` from the current position; fewer bytes only at the end of the
  // file. `ahead`: how far from here the caller means to read, which bounds
  // a refill of the buffer.
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out,
                                         std::uint64_t ahead = buffer_size);

 private:
  Source(int fd, std::uint64_t size)
      : fd_(fd),
        size_(size),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size)) {}
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out);

  int fd_;
  std::uint64_t size_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // buffer_size bytes, on the heap: not on a stack
  std::uint64_t buffer_start_ = 0;          // file offset of buffer_[0]
  std::size_t length_ = 0;                  // valid bytes in buffer_
  std::size_t pos_ = 0;  // current position within buffer_ (may pass length_ after a seek)
};

}  // namespace pellmora::zip::detail
