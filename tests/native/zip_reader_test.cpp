// The ZIP reader on its own: entry names as text, the records it keeps,
// entries streamed through output buffers of any size, and how many entries
// the directory holds whatever its end records count.
#include "platform/zip/zip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace pellmora::zip {
namespace {

using testing::TempDir;
using testing::ZipEntry;
using testing::ZipWriter;

class ZipReader : public ::testing::Test {
 protected:
  Archive open(const ZipWriter& writer) {
    writer.write(dir / "a.zip");
    auto archive = Archive::open(dir / "a.zip");
    if (!archive) ADD_FAILURE() << archive.error().text;
    return std::move(*archive);
  }

  TempDir dir;
};

TEST_F(ZipReader, NamesAreUtf8WithTheFlagAndCodePage437Without) {
  struct Case {
    std::string raw;
    std::uint16_t flags;
    std::string name;
  };
  const Case cases[] = {
      {"plain/ascii.txt", 0, "plain/ascii.txt"},
      {"caf\x82.txt", 0, "caf\u00e9.txt"},                  // 0x82 is é in code page 437
      {"\xe2\x94\x80\xff", 0, "\u0393\u00f6\u00c7\u00a0"},  // UTF-8 bytes read as 437
      {"caf\xc3\xa9.txt", 0x0800, "caf\u00e9.txt"},
      {"bad\xff.txt", 0x0800, "bad\ufffd.txt"},
      {"cut\xe2\x82", 0x0800, "cut\ufffd"},            // one replacement per broken sequence
      {"\xed\xa0\x80", 0x0800, "\ufffd\ufffd\ufffd"},  // a surrogate is no character
      {"\xf0\x9f\x8e\xae", 0x0800, "\U0001F3AE"},
  };
  ZipWriter writer;
  for (const Case& c : cases)
    writer.add({.name = c.raw, .content = "", .method = 0, .flags = c.flags});
  Archive archive = open(writer);
  ASSERT_EQ(archive.entries().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(archive.entries()[i].name, cases[i].name);
  }
}

TEST_F(ZipReader, KeepsTheRecordsInDirectoryOrder) {
  ZipWriter writer;
  writer.file("z.txt", "last letter", 0)
      .add({.name = "bin/game", .content = "elf", .method = 8, .unix_mode = 0100755})
      .directory("a/")
      .zip64();
  Archive archive = open(writer);
  const auto entries = archive.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "z.txt");
  EXPECT_EQ(entries[0].method, 0);
  EXPECT_EQ(entries[0].compressed_size, 11u);  // from the ZIP64 extra field
  EXPECT_EQ(entries[0].uncompressed_size, 11u);
  EXPECT_EQ(entries[1].unix_mode(), 0100755u);
  EXPECT_EQ(entries[0].unix_mode(), 0u);  // not written by a Unix host
  EXPECT_FALSE(entries[1].is_directory());
  EXPECT_TRUE(entries[2].is_directory());
}

TEST_F(ZipReader, StreamsThroughOutputBuffersOfAnySize) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += std::to_string(i * 7919 % 10007) + ",";
  for (const std::uint16_t method : {0, 8, 12, 93}) {
    ZipWriter writer;
    writer.file("numbers", content, method).file("second", "2", method);
    Archive archive = open(writer);
    for (const std::size_t piece : {1, 7, 8192, 100'000}) {
      SCOPED_TRACE(::testing::Message() << "method " << method << ", piece " << piece);
      auto reader = archive.open_entry(0);
      ASSERT_TRUE(reader) << reader.error().text;
      std::vector<std::uint8_t> buffer(piece);
      std::string out;
      while (true) {
        auto n = reader->read(buffer);
        ASSERT_TRUE(n) << n.error().text;
        if (*n == 0) break;
        out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_EQ(out, content);
      EXPECT_EQ(reader->read(buffer), 0u);  // stays at its end
    }
  }
}

// The directory's records, read to its recorded size, say what the archive
// holds; the end records' count only has to agree with them.
TEST_F(ZipReader, TheDirectorysRecordsWinOverTheEndRecordsCount) {
  const auto names = [](std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(std::to_string(i));
    return out;
  };
  // Empty stored entries with short names: 70,000 of them build and open fast.
  const auto archive_of = [](const std::vector<std::string>& entries) {
    ZipWriter writer;
    for (const std::string& name : entries) writer.add({.name = name, .content = "", .method = 0});
    return writer;
  };
  const auto three = names(3);
  const auto many = names(70'000);
  const std::string mismatch =
      "invalid Zip archive: Entry count does not match the central directory";
  struct Case {
    const char* what;
    ZipWriter writer;
    std::vector<std::string> listed;  // empty: refused with `mismatch`
  };
  const Case cases[] = {
      {"count 2 of 3 records", archive_of(three).recorded_count(2), three},
      {"70,000 entries, 16-bit count wrapped to 4,464", archive_of(many), many},
      {"70,000 entries, 16-bit count saturated", archive_of(many).recorded_count(0xFFFF), many},
      {"count 4 of 3 records", archive_of(three).recorded_count(4), {}},
      {"ZIP64 count 2 of 3 records", archive_of(three).zip64().recorded_count(2), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.writer.write(dir / "a.zip");
    auto archive = Archive::open(dir / "a.zip");
    // Each row judged on its own: a failing row does not hide the next.
    if (c.listed.empty()) {
      EXPECT_FALSE(archive);
      if (!archive) EXPECT_EQ(archive.error().text, mismatch);
      continue;
    }
    if (!archive) {
      ADD_FAILURE() << archive.error().text;
      continue;
    }
    const auto entries = archive->entries();
    EXPECT_EQ(entries.size(), c.listed.size());
    for (std::size_t i = 0; i < std::min(entries.size(), c.listed.size()); ++i) {
      if (entries[i].name != c.listed[i]) {
        ADD_FAILURE() << "entry " << i << " is " << entries[i].name;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace pellmora::zip
