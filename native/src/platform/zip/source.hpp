// The archive file as the reader sees it: positioned reads through one
// 8192-byte buffer, so decoders take their input straight from that buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/zip/zip.hpp"

namespace pellmora::zip::detail {

class Source {
 public:
  static constexpr std::size_t buffer_size = 8192;

  [[nodiscard]] static Result<Source> open(const std::filesystem::path& path);

  Source(Source&& other) noexcept;
  Source& operator=(Source&&) = delete;
  Source(const Source&) = delete;
  ~Source();

  std::uint64_t size() const { return size_; }
  std::uint64_t tell() const { return buffer_start_ + pos_; }
  void seek(std::uint64_t offset);

  // The buffered bytes at the current position, refilled when used up;
  // empty at the end of the file.
  [[nodiscard]] Result<std::span<const std::uint8_t>> fill();
  void consume(std::size_t n) { pos_ += n; }

  // Fills `out` from the current position; fewer bytes only at the end of the file.
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  Source(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out);

  int fd_;
  std::uint64_t size_;
  std::array<std::uint8_t, buffer_size> buffer_;
  std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  std::size_t length_ = 0;          // valid bytes in buffer_
  std::size_t pos_ = 0;  // current position within buffer_ (may pass length_ after a seek)
};

}  // namespace pellmora::zip::detail
