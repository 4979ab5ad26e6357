// A small ZIP writer for tests: builds exactly the archive a case needs,
// well-formed or with one chosen fault (a stored CRC, raw data, a flag, a
// method, bytes before the archive, the entry count), and says where its
// records lie so that a test can damage one of them.
//
// When PELLMORA_ZIP_SEED_DIR names a directory, every archive written is also
// saved there: the fuzz target's seed corpus.
#pragma once

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellmora::testing {

struct ZipEntry {
  std::string name;  // the stored bytes
  std::string content;
  std::uint16_t method = 8;
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc;  // stored instead of the content's CRC-32
  std::optional<std::string> data;   // stored instead of the compressed content
  std::uint32_t unix_mode = 0;       // non-zero: made by Unix, with this st_mode
  std::string extra;                 // extra field of both headers
};

// Offsets, in the bytes built, of the records a test may damage.
struct ZipLayout {
  std::vector<std::size_t> local_headers;
  std::vector<std::size_t> central_headers;
  std::size_t central_directory = 0;
  std::size_t zip64_end_record = 0;
  std::size_t zip64_locator = 0;
  std::size_t end_record = 0;
};

inline void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
  put16(s, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(std::string& s, std::size_t at, std::uint64_t v) {
  put32(s, at, static_cast<std::uint32_t>(v));
  put32(s, at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void append16(std::string& s, std::uint16_t v) {
  s.append(2, '\0');
  put16(s, s.size() - 2, v);
}
inline void append32(std::string& s, std::uint32_t v) {
  s.append(4, '\0');
  put32(s, s.size() - 4, v);
}
inline void append64(std::string& s, std::uint64_t v) {
  s.append(8, '\0');
  put64(s, s.size() - 8, v);
}

inline std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// The content as `method` stores it; other methods store it unchanged.
inline std::string compress(std::string_view content, std::uint16_t method) {
  std::string out;
  if (method == 8) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&z, content.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
  } else if (method == 12) {
    unsigned length = static_cast<unsigned>(content.size() + content.size() / 100 + 600);
    out.resize(length);
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(content.data()),
                                 static_cast<unsigned>(content.size()), 9, 0, 30) != BZ_OK) {
      throw std::runtime_error("bzip2");
    }
    out.resize(length);
  } else if (method == 93) {
    out.resize(ZSTD_compressBound(content.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
  } else {
    out = content;
  }
  return out;
}

class ZipWriter {
 public:
  ZipWriter& add(ZipEntry entry) {
    entries_.push_back(std::move(entry));
    return *this;
  }
  ZipWriter& file(std::string name, std::string content, std::uint16_t method = 8) {
    return add({.name = std::move(name), .content = std::move(content), .method = method});
  }
  ZipWriter& directory(std::string name) {
    return add({.name = std::move(name), .content = {}, .method = 0});
  }
  // Data placed before the archive, which its recorded offsets leave out.
  ZipWriter& prefix(std::string bytes) {
    prefix_ = std::move(bytes);
    return *this;
  }
  ZipWriter& comment(std::string text) {
    comment_ = std::move(text);
    return *this;
  }
  // ZIP64 extra fields in every header, sizes and offsets saturated in the
  // 32-bit fields, and the ZIP64 end record with its locator.
  ZipWriter& zip64() {
    zip64_ = true;
    return *this;
  }
  // The entry count the end records give in place of the true one: the ZIP64
  // record's whole, or else the low 16 bits in the end record. Without either
  // this or zip64(), more than 65,535 entries wrap the count as writers
  // without ZIP64 do.
  ZipWriter& recorded_count(std::uint64_t count) {
    recorded_count_ = count;
    return *this;
  }

  std::string build(ZipLayout* layout = nullptr) const {
    ZipLayout where;
    std::string out = prefix_;
    const std::size_t base = prefix_.size();
    std::vector<std::string> datas;
    for (const ZipEntry& e : entries_) {
      const std::string data = e.data ? *e.data : compress(e.content, e.method);
      const std::uint32_t crc = e.crc ? *e.crc : crc32_of(e.content);
      where.local_headers.push_back(out.size());
      append32(out, 0x04034b50);
      append16(out, zip64_ ? 45 : 20);
      append16(out, e.flags);
      append16(out, e.method);
      append32(out, 0);  // time and date
      append32(out, crc);
      append32(out, zip64_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(data.size()));
      append32(out, zip64_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.content.size()));
      std::string extra = e.extra;
      if (zip64_) {
        append16(extra, 0x0001);
        append16(extra, 16);
        append64(extra, e.content.size());
        append64(extra, data.size());
      }
      append16(out, static_cast<std::uint16_t>(e.name.size()));
      append16(out, static_cast<std::uint16_t>(extra.size()));
      out += e.name;
      out += extra;
      out += data;
      datas.push_back(data);
    }

    where.central_directory = out.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const ZipEntry& e = entries_[i];
      const std::string& data = datas[i];
      const std::uint32_t crc = e.crc ? *e.crc : crc32_of(e.content);
      const std::uint64_t offset = where.local_headers[i] - base;
      where.central_headers.push_back(out.size());
      append32(out, 0x02014b50);
      append16(out, static_cast<std::uint16_t>((e.unix_mode != 0 ? 3 << 8 : 0) | 45));
      append16(out, zip64_ ? 45 : 20);
      append16(out, e.flags);
      append16(out, e.method);
      append32(out, 0);
      append32(out, crc);
      std::string extra = e.extra;
      if (zip64_) {
        append32(out, 0xFFFFFFFF);
        append32(out, 0xFFFFFFFF);
        append16(extra, 0x0001);
        append16(extra, 24);
        append64(extra, e.content.size());
        append64(extra, data.size());
        append64(extra, offset);
      } else {
        append32(out, static_cast<std::uint32_t>(data.size()));
        append32(out, static_cast<std::uint32_t>(e.content.size()));
      }
      append16(out, static_cast<std::uint16_t>(e.name.size()));
      append16(out, static_cast<std::uint16_t>(extra.size()));
      append16(out, 0);  // comment
      append16(out, 0);  // disk
      append16(out, 0);  // internal attributes
      append32(out, e.unix_mode << 16);
      append32(out, zip64_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
      out += e.name;
      out += extra;
    }
    const std::uint64_t directory_size = out.size() - where.central_directory;
    const std::uint64_t directory_offset = where.central_directory - base;
    const std::uint64_t count = recorded_count_.value_or(entries_.size());

    if (zip64_) {
      where.zip64_end_record = out.size();
      append32(out, 0x06064b50);
      append64(out, 44);
      append16(out, 45);
      append16(out, 45);
      append32(out, 0);
      append32(out, 0);
      append64(out, count);
      append64(out, count);
      append64(out, directory_size);
      append64(out, directory_offset);
      where.zip64_locator = out.size();
      append32(out, 0x07064b50);
      append32(out, 0);
      append64(out, where.zip64_end_record - base);
      append32(out, 1);
    }
    where.end_record = out.size();
    append32(out, 0x06054b50);
    append16(out, 0);
    append16(out, 0);
    append16(out, zip64_ ? 0xFFFF : static_cast<std::uint16_t>(count));
    append16(out, zip64_ ? 0xFFFF : static_cast<std::uint16_t>(count));
    append32(out, zip64_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_size));
    append32(out, zip64_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
    append16(out, static_cast<std::uint16_t>(comment_.size()));
    out += comment_;

    if (layout != nullptr) *layout = where;
    return out;
  }

  void write(const std::filesystem::path& path, ZipLayout* layout = nullptr) const {
    write_bytes(path, build(layout));
  }

  // Every archive a test writes, damaged or not, is also a seed.
  static void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    save_bytes(path, bytes);
    const char* seeds = std::getenv("PELLMORA_ZIP_SEED_DIR");
    if (seeds != nullptr && *seeds != '\0' && bytes.size() <= (1u << 20)) {
      const auto name = std::to_string(std::hash<std::string_view>{}(bytes)) + ".zip";
      save_bytes(std::filesystem::path(seeds) / name, bytes);
    }
  }

 private:
  static void save_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::vector<ZipEntry> entries_;
  std::string prefix_;
  std::string comment_;
  bool zip64_ = false;
  std::optional<std::uint64_t> recorded_count_;
};

}  // namespace pellmora::testing
