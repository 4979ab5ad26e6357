// Reading the archive's directory, opening entries and streaming their data.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "platform/os/os.hpp"
#include "platform/zip/codecs.hpp"
#include "platform/zip/names.hpp"
#include "platform/zip/source.hpp"
#include "platform/zip/zip.hpp"

namespace pellmora::zip {

Error Error::io(int error_number) {
  return {ErrorKind::Io, os::error_text(error_number)};
}
Error Error::invalid(std::string_view detail) {
  return {ErrorKind::InvalidArchive, "invalid Zip archive: " + std::string(detail)};
}
Error Error::unsupported(std::string_view detail) {
  return {ErrorKind::Unsupported, "unsupported Zip archive: " + std::string(detail)};
}
Error Error::checksum() {
  return {ErrorKind::Checksum, "Invalid checksum"};
}
Error Error::decoder(std::string_view text) {
  return {ErrorKind::Decoder, std::string(text)};
}

std::uint32_t Entry::unix_mode() const {
  // The host that wrote the entry is the high byte of "version made by";
  // Unix (3) and OS X (19) keep st_mode in the high half of the attributes.
  const unsigned host = version_made_by >> 8;
  if (host != 3 && host != 19) return 0;
  return external_attributes >> 16;
}

namespace detail {
namespace {

constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;

constexpr std::size_t end_record_size = 22;
constexpr std::size_t longest_comment = 65535;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_record_size = 56;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t local_header_size = 30;

constexpr std::uint16_t zip64_extra_id = 0x0001;
constexpr std::uint16_t aes_extra_id = 0x9901;
constexpr std::uint16_t aes_method = 99;

// Little-endian fields of a record held in memory.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
  }
  std::uint32_t u32(std::size_t at) const {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  }
  std::uint64_t u64(std::size_t at) const {
    return static_cast<std::uint64_t>(u32(at)) | static_cast<std::uint64_t>(u32(at + 4)) << 32;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads `out.size()` bytes at `offset`; false when the file ends before.
Result<bool> read_exact(Source& source, std::uint64_t offset, std::span<std::uint8_t> out,
                        std::uint64_t ahead = Source::buffer_size) {
  source.seek(offset);
  auto n = source.read(out, ahead);
  if (!n) return std::unexpected(n.error());
  return *n == out.size();
}

// The highest position in [low, high] where `signature` begins, scanning
// back one byte at a time through reads of at most 8192 bytes.
Result<std::optional<std::uint64_t>> find_backward(Source& source, std::uint32_t signature,
                                                   std::uint64_t low, std::uint64_t high) {
  std::array<std::uint8_t, 8192> chunk;
  std::uint64_t top = high;  // highest candidate not yet looked at
  while (true) {
    const std::uint64_t start = top - low >= chunk.size() - 4 ? top - (chunk.size() - 4) : low;
    const std::size_t length = static_cast<std::size_t>(top - start) + 4;
    auto read = read_exact(source, start, std::span(chunk).first(length));
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::optional<std::uint64_t>{};
    const Fields fields(chunk);
    for (std::size_t i = length - 4 + 1; i-- > 0;) {
      if (fields.u32(i) == signature) return std::optional<std::uint64_t>(start + i);
    }
    if (start == low) return std::optional<std::uint64_t>{};
    top = start - 1;
  }
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;  // where the directory really ends: its end record
  bool zip64 = false;     // the figures come from the ZIP64 end record
};

Result<Directory> read_end_records(Source& source) {
  const std::uint64_t size = source.size();
  if (size < end_record_size) return std::unexpected(Error::invalid("Invalid zip header"));

  const std::uint64_t high = size - end_record_size;
  const std::uint64_t low =
      size >= end_record_size + longest_comment ? size - end_record_size - longest_comment : 0;
  auto found = find_backward(source, end_signature, low, high);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Error::invalid("Could not find central directory end"));
  const std::uint64_t end_position = **found;

  std::array<std::uint8_t, end_record_size> end;
  if (auto r = read_exact(source, end_position, end); !r) return std::unexpected(r.error());
  const Fields e(end);
  if (e.u16(4) != e.u16(6)) {
    return std::unexpected(Error::unsupported("Support for multi-disk files is not implemented"));
  }
  Directory directory{e.u16(10), e.u32(12), e.u32(16), end_position};

  if (end_position < zip64_locator_size) return directory;
  std::array<std::uint8_t, zip64_locator_size> locator;
  const std::uint64_t locator_position = end_position - zip64_locator_size;
  auto read = read_exact(source, locator_position, locator);
  if (!read) return std::unexpected(read.error());
  const Fields l(locator);
  if (l.u32(0) != zip64_locator_signature) return directory;

  // The recorded position of the ZIP64 end record leaves out any data placed
  // before the archive, which moves it towards the locator: it lies between
  // the recorded position and the locator.
  const std::uint64_t recorded = l.u64(8);
  if (locator_position < zip64_end_record_size ||
      recorded > locator_position - zip64_end_record_size) {
    return std::unexpected(Error::invalid("File cannot contain ZIP64 central directory end"));
  }
  auto zip64_found = find_backward(source, zip64_end_signature, recorded,
                                   locator_position - zip64_end_record_size);
  if (!zip64_found) return std::unexpected(zip64_found.error());
  if (!*zip64_found) {
    return std::unexpected(Error::invalid("Could not find ZIP64 central directory end"));
  }
  std::array<std::uint8_t, zip64_end_record_size> record;
  if (auto r = read_exact(source, **zip64_found, record); !r) return std::unexpected(r.error());
  const Fields z(record);
  if (z.u32(16) != z.u32(20)) {
    return std::unexpected(Error::unsupported("Support for multi-disk files is not implemented"));
  }
  return Directory{z.u64(32), z.u64(40), z.u64(48), **zip64_found, true};
}

// The ZIP64 extended information field holds, in this order, only those of
// the sizes and the offset whose 32-bit fields are saturated.
void apply_extra_fields(Entry& entry, std::span<const std::uint8_t> extra) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const Fields header(extra.subspan(at, 4));
    const std::uint16_t id = header.u16(0);
    const std::size_t length = header.u16(2);
    at += 4;
    if (length > extra.size() - at) break;
    const auto data = extra.subspan(at, length);
    if (id == zip64_extra_id) {
      const Fields fields(data);
      std::size_t next = 0;
      for (std::uint64_t* value :
           {&entry.uncompressed_size, &entry.compressed_size, &entry.local_header_offset}) {
        if (*value != 0xFFFFFFFF) continue;
        if (next + 8 > data.size()) break;
        *value = fields.u64(next);
        next += 8;
      }
    } else if (id == aes_extra_id) {
      entry.has_aes_extra = true;
    }
    at += length;
  }
}

// Whether the count the end records give agrees with the records found. A
// ZIP64 count must be exact. The 16-bit count falls short of the records when
// a writer without ZIP64 lets it wrap or stop at 0xFFFF past 65,535 entries,
// so any count up to the records is taken, as other readers take it. A count
// beyond the records means records lost from the directory: unpacking the
// rest would install the game short.
bool count_agrees(const Directory& directory, std::uint64_t records) {
  if (directory.zip64) return records == directory.entries;
  return records >= directory.entries;
}

// The records fill [start, directory.end) exactly; they, not the recorded
// count, say how many entries there are.
Result<std::vector<Entry>> read_central_directory(Source& source, const Directory& directory,
                                                  std::uint64_t start) {
  const Error bad_header = Error::invalid("Invalid Central Directory header");
  std::vector<Entry> entries;
  // The recorded count is only a claim: reserve no more than the directory's
  // size can hold, and not much at once, and let a long directory grow.
  entries.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>({directory.entries, directory.size / central_header_size, 4096})));
  std::vector<std::uint8_t> extra;
  std::string raw_name;
  std::uint64_t position = start;
  source.seek(position);
  while (position < directory.end) {
    // A record that runs past the directory's end would be read from the
    // end records themselves.
    const std::uint64_t left = directory.end - position;
    if (left < central_header_size) return std::unexpected(bad_header);
    std::array<std::uint8_t, central_header_size> header;
    auto n = source.read(header, left);
    if (!n) return std::unexpected(n.error());
    const Fields h(header);
    if (*n != header.size() || h.u32(0) != central_header_signature) {
      return std::unexpected(bad_header);
    }
    Entry entry;
    entry.version_made_by = h.u16(4);
    entry.flags = h.u16(8);
    entry.method = h.u16(10);
    entry.crc32 = h.u32(16);
    entry.compressed_size = h.u32(20);
    entry.uncompressed_size = h.u32(24);
    const std::size_t name_length = h.u16(28);
    const std::size_t extra_length = h.u16(30);
    const std::size_t comment_length = h.u16(32);
    entry.external_attributes = h.u32(38);
    entry.local_header_offset = h.u32(42);
    const std::uint64_t record_size =
        central_header_size + name_length + extra_length + comment_length;
    if (record_size > left) return std::unexpected(bad_header);

    raw_name.resize(name_length);
    extra.resize(extra_length);
    auto name_read =
        source.read(std::span(reinterpret_cast<std::uint8_t*>(raw_name.data()), name_length),
                    left - central_header_size);
    if (!name_read) return std::unexpected(name_read.error());
    auto extra_read = source.read(extra, left - central_header_size - name_length);
    if (!extra_read) return std::unexpected(extra_read.error());
    if (*name_read != name_length || *extra_read != extra_length) {
      return std::unexpected(bad_header);
    }
    position += record_size;
    source.seek(position);

    entry.name = decode_name(raw_name, (entry.flags & 0x0800) != 0);
    apply_extra_fields(entry, extra);
    entries.push_back(std::move(entry));
  }
  if (!count_agrees(directory, entries.size())) {
    return std::unexpected(Error::invalid("Entry count does not match the central directory"));
  }
  return entries;
}

}  // namespace

struct ArchiveState {
  Source source;
  std::shared_ptr<const std::vector<Entry>> entries;  // shared by every reader of the file
  std::uint64_t offset = 0;                           // bytes placed before the archive
  std::array<std::unique_ptr<Decoder>, 4> decoders;   // by position in codecs(), made on first use
};

}  // namespace detail

Result<Archive> Archive::open(const std::filesystem::path& path) {
  auto source = detail::Source::open(path);
  if (!source) return std::unexpected(source.error());
  auto directory = detail::read_end_records(*source);
  if (!directory) return std::unexpected(directory.error());

  // The directory ends where its end record begins; where its recorded
  // offset says it begins, less that, is how much was placed before it.
  if (directory->size > directory->end || directory->offset > directory->end - directory->size) {
    return std::unexpected(Error::invalid("Invalid central directory size or offset"));
  }
  const std::uint64_t start = directory->end - directory->size;
  auto entries = detail::read_central_directory(*source, *directory, start);
  if (!entries) return std::unexpected(entries.error());

  auto state = std::make_unique<detail::ArchiveState>(
      detail::ArchiveState{std::move(*source),
                           std::make_shared<const std::vector<Entry>>(std::move(*entries)),
                           start - directory->offset,
                           {}});
  return Archive(std::move(state));
}

Result<Archive> Archive::another_reader() const {
  auto source = state_->source.duplicate();
  if (!source) return std::unexpected(source.error());
  return Archive(std::make_unique<detail::ArchiveState>(
      detail::ArchiveState{std::move(*source), state_->entries, state_->offset, {}}));
}

Archive::Archive(std::unique_ptr<detail::ArchiveState> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::span<const Entry> Archive::entries() const {
  return *state_->entries;
}

Result<EntryReader> Archive::open_entry(std::size_t index) {
  const Entry& entry = state_->entries->at(index);
  const Error password = Error::unsupported("Password required to decrypt file");
  if (entry.is_encrypted()) return std::unexpected(password);

  detail::Source& source = state_->source;
  const Error bad_header = Error::invalid("Invalid local file header");
  const std::uint64_t position = state_->offset + entry.local_header_offset;
  if (position < state_->offset) return std::unexpected(bad_header);
  std::array<std::uint8_t, detail::local_header_size> header;
  // Only the header and its name: the entry's reader fills the buffer for
  // as much of the data as there is.
  auto read = detail::read_exact(source, position, header, header.size());
  if (!read) return std::unexpected(read.error());
  const detail::Fields h(header);
  if (!*read || h.u32(0) != detail::local_header_signature) return std::unexpected(bad_header);
  // The data follows the local header's own name and extra field.
  source.seek(position + header.size() + h.u16(26) + h.u16(28));

  // An AES extra field means encrypted data whatever the flag says: decoding
  // it as plain data would write ciphertext out as the game's files.
  if (entry.method == detail::aes_method && !entry.has_aes_extra) {
    return std::unexpected(Error::invalid("AES encryption without AES extra data field"));
  }
  if (entry.has_aes_extra || entry.method == detail::aes_method) return std::unexpected(password);

  const auto table = detail::codecs();
  const auto codec = std::ranges::find(table, entry.method, &detail::Codec::method);
  if (codec == table.end()) {
    return std::unexpected(Error::unsupported("Compression method not supported"));
  }
  auto& decoder = state_->decoders[static_cast<std::size_t>(codec - table.begin())];
  if (!decoder) decoder = codec->create();
  if (auto reset = decoder->reset(); !reset) return std::unexpected(reset.error());
  return EntryReader(state_.get(), decoder.get(), entry.compressed_size, entry.crc32,
                     entry.method == 0);
}

Result<std::size_t> EntryReader::read(std::span<std::uint8_t> out) {
  if (done_ || out.empty()) return 0;
  detail::Source& source = state_->source;
  if (stored_ && !finished_) {
    // Stored data goes from the file straight into `out`, copied once.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    auto n = source.read(out.first(wanted), remaining_);
    if (!n) return std::unexpected(n.error());
    // A file that ends before the recorded size ends the data there.
    remaining_ = *n < wanted ? 0 : remaining_ - *n;
    finished_ = remaining_ == 0;
    if (*n > 0) {
      crc_ = static_cast<std::uint32_t>(crc32_z(crc_, out.data(), *n));
      return *n;
    }
  }
  while (!finished_) {
    std::span<const std::uint8_t> in;
    if (remaining_ > 0) {
      auto view = source.fill(remaining_);
      if (!view) return std::unexpected(view.error());
      // A file that ends before the recorded size ends the data there.
      if (view->empty()) remaining_ = 0;
      in = view->first(static_cast<std::size_t>(std::min<std::uint64_t>(view->size(), remaining_)));
    }
    const bool input_ended = in.size() == remaining_;
    auto step = decoder_->decode(in, input_ended, out);
    if (!step) return std::unexpected(step.error());
    source.consume(step->consumed);
    remaining_ -= step->consumed;
    finished_ = step->finished;
    if (step->produced > 0) {
      crc_ = static_cast<std::uint32_t>(crc32_z(crc_, out.data(), step->produced));
      return step->produced;
    }
  }
  done_ = true;
  if (crc_ != expected_crc_) return std::unexpected(Error::checksum());
  return 0;
}

}  // namespace pellmora::zip
