// Our ZIP archive reader: the end record (ZIP64 too), the central directory,
// local headers and streamed decoding of stored, deflate, bzip2 and Zstandard
// entries with their CRC-32 check. Its error texts reach the page unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellmora::zip {

enum class ErrorKind {
  Io,              // the operating system refused a read: "message (os error N)"
  InvalidArchive,  // "invalid Zip archive: " + detail
  Unsupported,     // "unsupported Zip archive: " + detail
  Checksum,        // "Invalid checksum"
  Decoder,         // the decoder's own text
};

struct Error {
  ErrorKind kind;
  std::string text;  // the display text, complete

  static Error io(int error_number);
  static Error invalid(std::string_view detail);
  static Error unsupported(std::string_view detail);
  static Error checksum();
  static Error decoder(std::string_view text);
};

template <class T>
using Result = std::expected<T, Error>;

// One central-directory record: all that is kept per entry.
struct Entry {
  std::string name;  // decoded to UTF-8 (bit 11) or from code page 437
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;  // as recorded; the archive offset is added on opening
  std::uint32_t external_attributes = 0;
  bool has_aes_extra = false;  // a WinZip AES extra field (0x9901) is present

  bool is_encrypted() const { return (flags & 0x0001) != 0; }
  bool is_directory() const { return name.ends_with('/'); }
  // The st_mode bits a Unix-like host recorded (type and permissions), or 0.
  std::uint32_t unix_mode() const;
};

namespace detail {
struct ArchiveState;
class Decoder;
}  // namespace detail

// Streams one entry's decoded content. Reads end with 0 once the data is
// exhausted and its CRC-32 matched; a mismatch fails that last read.
class EntryReader {
 public:
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  friend class Archive;
  EntryReader(detail::ArchiveState* state, detail::Decoder* decoder, std::uint64_t remaining,
              std::uint32_t expected_crc, bool stored)
      : state_(state),
        decoder_(decoder),
        remaining_(remaining),
        expected_crc_(expected_crc),
        stored_(stored) {}

  detail::ArchiveState* state_;
  detail::Decoder* decoder_;
  std::uint64_t remaining_;  // compressed bytes not yet handed to the decoder
  std::uint32_t expected_crc_;
  std::uint32_t crc_ = 0;
  bool stored_;            // copied, not decoded: read without the decoder
  bool finished_ = false;  // the decoder has seen the end of the data
  bool done_ = false;      // the CRC has been checked
};

class Archive {
 public:
  // Opens the file and reads its central directory.
  [[nodiscard]] static Result<Archive> open(const std::filesystem::path& path);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // In central-directory order.
  std::span<const Entry> entries() const;

  // A second reader of the same file and directory, with a descriptor,
  // buffer and decoders of its own, so that entries can be read on several
  // threads at once, one reader each. It stands on its own once made.
  [[nodiscard]] Result<Archive> another_reader() const;

  // Refuses encrypted entries, checks the local header and picks the decoder.
  // The archive reads through one buffer, so opening an entry ends the
  // reader of the previous one.
  [[nodiscard]] Result<EntryReader> open_entry(std::size_t index);

 private:
  explicit Archive(std::unique_ptr<detail::ArchiveState> state);
  std::unique_ptr<detail::ArchiveState> state_;
};

}  // namespace pellmora::zip
