// Unpacking the game archive: every method, ZIP64 and data before the
// archive, the name check, directories, the reader's refusals with their
// texts, and what stays written when unpacking fails.
#include "downloader/extract_zip.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>

#include "platform/os/os.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace pellmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::ZipEntry;
using testing::ZipLayout;
using testing::ZipWriter;
using Tree = std::map<std::string, std::string>;

// Text and noise mixed, so that every method spans several buffers both of
// compressed input and of output.
std::string sample(std::size_t size, unsigned seed = 1) {
  // A fixed seed gives the same bytes on every run, so a failure repeats exactly; callers pass
  // other seeds (2, 3) when two samples of one test must differ.
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size) {
    // On a coin toss either a line of text that compresses well or 300 random bytes that barely
    // compress is added, so the compressed stream is neither tiny nor as large as the input.
    if (random() % 2 == 0) {
      out += "the quick brown fox jumps over the lazy dog " + std::to_string(out.size());
    } else {
      for (int i = 0; i < 300; ++i) out.push_back(static_cast<char>(random()));
    }
  }
  // The last chunk usually overshoots, so the result is cut back to exactly `size` bytes.
  out.resize(size);
  return out;
}

// Everything below `root`: files with their content, directories as "<dir>".
Tree tree(const fs::path& root) {
  Tree out;
  // The map sorts by name, so the order the iterator visits entries in does not matter to
  // comparisons.
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // generic_string gives '/' separators, which is how every expected tree in these tests spells
    // nested names.
    const std::string name = fs::relative(item.path(), root).generic_string();
    // Directories are listed too, so an empty directory or one made only as a parent shows up in
    // the comparison.
    out[name] = item.is_directory() ? "<dir>" : testing::read_file(item.path());
  }
  return out;
}

// A tree with long contents shown by size and hash, so that a failure with
// megabytes in it prints a few lines.
Tree compact(Tree files) {
  for (auto& [name, content] : files) {
    // Contents of at most 64 bytes stay literal; a 300,000-byte content becomes "300000 bytes,
    // hash …", so two trees still differ when a size or the hash differs.
    if (content.size() > 64) {
      content = std::to_string(content.size()) + " bytes, hash " +
                std::to_string(std::hash<std::string>{}(content));
    }
  }
  return files;
}

// Each test gets a fresh temporary directory holding the archive game.zip beside the target out,
// so the archive never appears in tree(target()).
class ExtractZip : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(target()); }

  fs::path archive() const { return dir / "game.zip"; }
  fs::path target() const { return dir / "out"; }

  // The bytes overwrite game.zip on every call, so a test can extract several archives in turn
  // into the same target.
  std::expected<void, std::string> extract(std::string_view bytes) {
    ZipWriter::write_bytes(archive(), bytes);
    return extract_zip(archive(), target());
  }
  std::expected<void, std::string> extract(const ZipWriter& writer) {
    return extract(writer.build());
  }

  TempDir dir;
};

// Each method number runs over the same three entries: a 300,000-byte sample that spans many
// buffers, an empty file and a one-byte file. The target is emptied and remade every round so one
// method's output cannot hide another's.
TEST_F(ExtractZip, EveryMethodRoundTrips) {
  const std::string big = sample(300'000);
  for (const std::uint16_t method : {0, 8, 12, 93}) {
    SCOPED_TRACE(method);
    fs::remove_all(target());
    fs::create_directory(target());
    ZipWriter writer;
    writer.file("big.bin", big, method).file("empty.txt", "", method).file("one", "x", method);
    // On failure the archive is extracted a second time only to print the error text.
    ASSERT_TRUE(extract(writer)) << extract(writer).error();
    EXPECT_EQ(tree(target()), (Tree{{"big.bin", big}, {"empty.txt", ""}, {"one", "x"}}));
  }
}

TEST_F(ExtractZip, Zip64AndDataBeforeTheArchive) {
  const std::string content = sample(20'000);
  for (const bool zip64 : {false, true}) {
    // Four rounds: with and without ZIP64 records, and with no prefix or a 17-byte shell script
    // placed before the archive's first record.
    for (const std::string prefix : {"", "#!/bin/sh\nexit 0\n"}) {
      SCOPED_TRACE(::testing::Message() << "zip64 " << zip64 << ", prefix " << prefix.size());
      fs::remove_all(target());
      fs::create_directory(target());
      ZipWriter writer;
      // Only the file "d/b.txt" names the directory "d", and it is expected to appear as a
      // directory anyway.
      writer.prefix(prefix).file("a.bin", content).file("d/b.txt", "bee", 0);
      if (zip64) writer.zip64();
      auto result = extract(writer);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(tree(target()), (Tree{{"a.bin", content}, {"d", "<dir>"}, {"d/b.txt", "bee"}}));
    }
  }
}

TEST_F(ExtractZip, AnArchiveWithNoEntriesWritesNothing) {
  // An archive with no entries still succeeds, and the target stays empty.
  ASSERT_TRUE(extract(ZipWriter{}));
  EXPECT_TRUE(tree(target()).empty());
}

TEST_F(ExtractZip, UnsafeNamesAreSkippedAndTheRestUnpacked) {
  ZipWriter writer;
  // Names that climb out with "..", carry a drive prefix with or without a separator, start at a
  // root with either separator, or hold a NUL byte; the two-argument string keeps all 8 bytes past
  // the NUL.
  const std::string unsafe[] = {"../x",      "C:/x",        "C:x",
                                "/x",        "\\x",         "..\\x",
                                "a/../../x", "d/..\\..\\x", std::string("nul\0byte", 8)};
  for (const std::string& name : unsafe) {
    writer.file(name, "escaped");
  }
  // Names that stay inside once their dots are resolved are written at the resolved place:
  // "a/../b.txt" lands as "b.txt" and "./c.txt" as "c.txt".
  writer.file("ok.txt", "ok").file("a/../b.txt", "b").file("./c.txt", "c").file("s/./d", "d");
  writer.file("ab:c", "not a drive");  // a colon later than the second byte is no prefix
  ASSERT_TRUE(extract(writer));
  EXPECT_EQ(tree(target()), (Tree{{"ok.txt", "ok"},
                                  {"b.txt", "b"},
                                  {"c.txt", "c"},
                                  {"s", "<dir>"},
                                  {"s/d", "d"},
                                  {"ab:c", "not a drive"}}));
  // Nothing beside the target directory either.
  EXPECT_EQ(tree(dir.path()).size(), tree(target()).size() + 2);  // + game.zip, out
}

TEST_F(ExtractZip, DirectoriesAndBothSeparators) {
  ZipWriter writer;
  writer
      .file("dir/sub/file", "deep")     // parents made without directory entries
      .directory("empty/")              // a directory with nothing in it
      .file("win\\path\\f.txt", "win")  // backslashes separate here as on Windows
      .file("dir/sub/file", "again");   // a later duplicate replaces the earlier
  ASSERT_TRUE(extract(writer));
  EXPECT_EQ(tree(target()), (Tree{{"dir", "<dir>"},
                                  {"dir/sub", "<dir>"},
                                  {"dir/sub/file", "again"},
                                  {"empty", "<dir>"},
                                  {"win", "<dir>"},
                                  {"win/path", "<dir>"},
                                  {"win/path/f.txt", "win"}}));
}

TEST_F(ExtractZip, DirectoriesAThousandLevelsDeepAreMade) {
  // About 2,200 bytes of path: deep, but well within the system's limit.
  std::string deep;
  // 1,100 levels of "d/" at two bytes each give the 2,200 bytes of path.
  for (int level = 0; level < 1'100; ++level) deep += "d/";
  struct Case {
    const char* what;
    ZipWriter writer;
    std::string made;
  };
  // One case must make every parent directory for a file; the other comes from a single directory
  // entry whose name ends in '/'.
  Case cases[] = {
      {"a file without directory entries", ZipWriter{}.file(deep + "file", "deep"), deep + "file"},
      {"a directory entry", ZipWriter{}.directory(deep), deep},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = extract(c.writer);
    ASSERT_TRUE(result) << result.error();
    struct stat st;
    // lstat does not follow a link, so a symbolic link put in the path's place fails the type
    // checks below.
    ASSERT_EQ(::lstat((target() / c.made).c_str(), &st), 0);
    // The trailing '/' of the expected path tells the directory case from the file case.
    if (c.made.ends_with('/')) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(testing::read_file(target() / c.made), "deep");
    }
    // Too deep for the test directory's own clean-up at a limit of 1,024 descriptors.
    auto removed = os::remove_tree(target() / "d");
    ASSERT_TRUE(removed) << removed.error();
  }
}

TEST_F(ExtractZip, ANameEndingWithABackslashIsAFileNotADirectory) {
  ZipWriter writer;
  // A directory entry spelled with a trailing backslash; unpacking stops there with the system's
  // error 21 text.
  writer.file("first", "1").directory("trail\\").file("never", "n");
  auto result = extract(writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  // Only the entry before it stays: no "trail" and no "never".
  EXPECT_EQ(tree(target()), (Tree{{"first", "1"}}));
}

TEST_F(ExtractZip, AnEncryptedEntryEndsTheUnpackingAfterTheEntriesBeforeIt) {
  ZipWriter writer;
  // Flag bit 0x0001 marks the middle entry as encrypted; the entry before it stays written, the
  // one after never appears.
  writer.file("before.txt", "kept")
      .add({.name = "secret.bin", .content = "hidden", .method = 8, .flags = 0x0001})
      .file("after.txt", "never");
  auto result = extract(writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unsupported Zip archive: Password required to decrypt file");
  EXPECT_EQ(tree(target()), (Tree{{"before.txt", "kept"}}));
}

TEST_F(ExtractZip, ABadChecksumLeavesTheFileWrittenInFull) {
  const std::string content = sample(50'000);
  // Stored and deflated data both carry a checksum of 1234 that does not match their content.
  for (const std::uint16_t method : {0, 8}) {
    SCOPED_TRACE(method);
    fs::remove_all(target());
    fs::create_directory(target());
    ZipWriter writer;
    writer.add({.name = "damaged.bin", .content = content, .method = method, .crc = 1234})
        .file("after.txt", "never");
    auto result = extract(writer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid checksum");
    // The damaged file keeps all its bytes even though the check fails, and the entry after it is
    // not written.
    EXPECT_EQ(tree(target()), (Tree{{"damaged.bin", content}}));
  }
}

TEST_F(ExtractZip, AFailureLeavesExactlyTheEntriesBeforeItWhateverWasDecodedAhead) {
  // Large entries keep the decoding busy while the entries after the failed
  // one are reached: new directories, a file in them, a later duplicate of an
  // earlier name. None of them may show, and the earlier file of that name
  // keeps its content.
  const std::string big = sample(3'000'000, 2);
  const std::string large = sample(1'500'000, 3);
  struct Case {
    const char* what;
    ZipEntry failing;
    std::string text;
    std::optional<std::string> left;  // the failed entry's file, when it stays
    // Refused by the walk right after the failed entry, while that one is
    // still being decoded: the earlier failure in time, the later in order.
    std::optional<ZipEntry> refused_next = {};
  };
  // An encrypted entry, used only as the refused entry placed right after the failing one.
  const ZipEntry encrypted{.name = "secret.bin", .content = "x", .method = 8, .flags = 0x0001};
  const Case cases[] = {
      {"checksum",
       {.name = "failing.bin", .content = big, .method = 8, .crc = 99},
       "Invalid checksum",
       big},
      {"encrypted",
       {.name = "failing.bin", .content = "x", .method = 8, .flags = 0x0001},
       "unsupported Zip archive: Password required to decrypt file",
       std::nullopt},
      {"checksum, with the next entry refused first",
       {.name = "failing.bin", .content = big, .method = 8, .crc = 99},
       "Invalid checksum",
       big,
       encrypted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target());
    fs::create_directory(target());
    ZipWriter writer;
    // Entries that must survive: a deflated and a bzip2 large entry, and the first "dup.txt" whose
    // content must stay "first".
    writer.file("a.bin", large, 8).file("b.bin", large, 12).file("dup.txt", "first", 8);
    writer.add(c.failing);
    // When present, the refused entry sits directly after the failing one.
    if (c.refused_next) writer.add(*c.refused_next);
    // Everything from here on must leave no trace: new nested directories, an empty directory, and
    // a second "dup.txt".
    writer.file("later/deep/x.txt", "x").directory("empty/").file("dup.txt", "second");
    // Forty small files under "n/", stored when the index is even and deflated when odd.
    for (int i = 0; i < 40; ++i) writer.file("n/" + std::to_string(i), "n", i % 2 == 0 ? 0 : 8);
    auto result = extract(writer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    // Only the entries before the failing one, plus the failing file itself in the cases where it
    // stays written.
    Tree expected{{"a.bin", large}, {"b.bin", large}, {"dup.txt", "first"}};
    if (c.left) expected["failing.bin"] = *c.left;
    // Both sides go through compact, so a mismatch of multi-megabyte contents prints as sizes and
    // hashes.
    EXPECT_EQ(compact(tree(target())), compact(expected));
  }
}

TEST_F(ExtractZip, OnlyExecuteBitsOfARegularFileAreRestored) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    mode_t execute;
    std::optional<std::uint32_t> earlier_mode = {};  // of an earlier entry with the same name
  };
  // Modes are the octal type-and-permission words: 0100000 marks a regular file, 0120000 a
  // symbolic link, 04000 set-user-ID. Only a regular file's execute bits are expected back, so
  // 0100744 gives 0100, and the link mode comes out as a plain file with no execute bits.
  const Case cases[] = {
      {"game", 0100755, 0111},
      {"tool", 0100744, 0100},
      {"data", 0100644, 0},
      {"setuid", 0104755, 0111},
      {"link", 0120777, 0},
      {"dos", 0, 0},
      {"no_longer_executable", 0100644, 0, 0100755},
      {"now_executable", 0100755, 0111, 0100644},
      {"setuid_then_plain", 0100644, 0, 0104755},
  };
  ZipWriter writer;
  // Earlier entries are added first, so each later entry of the same name overwrites one with the
  // opposite execute state and the later mode must win.
  for (const Case& c : cases) {
    if (c.earlier_mode) {
      writer.add({.name = c.name, .content = "earlier", .unix_mode = *c.earlier_mode});
    }
  }
  for (const Case& c : cases) writer.add({.name = c.name, .content = c.name, .unix_mode = c.mode});
  ASSERT_TRUE(extract(writer));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    ASSERT_EQ(::lstat((target() / c.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the execute bits are compared.
    EXPECT_EQ(st.st_mode & 0111, c.execute);
    // Set-user-ID, set-group-ID and sticky bits stay clear even for an entry recorded with
    // 0104755.
    EXPECT_EQ(st.st_mode & 07000, 0u);
    // Each file holds the later entry's content, its own name, not "earlier".
    EXPECT_EQ(testing::read_file(target() / c.name), c.name);
  }
}

TEST_F(ExtractZip, OperatingSystemFailuresCarryTheirText) {
  // A missing archive yields the system's error 2 text.
  EXPECT_EQ(extract_zip(dir / "missing.zip", target()).error(),
            "No such file or directory (os error 2)");

  ZipWriter writer;
  // "f" is written as a file, so making "f/x" under it fails with the system's error 20 text.
  writer.file("f", "a file").file("f/x", "below a file");
  auto result = extract(writer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
}

// Offsets of the structures the ZIP writer built, for the damage below.
struct Built {
  std::string bytes;
  ZipLayout layout;
};

Built built(const ZipWriter& writer) {
  Built b;
  // build fills the layout with the offsets of the records it writes.
  b.bytes = writer.build(&b.layout);
  return b;
}

Built one_entry(ZipEntry entry, bool zip64 = false) {
  ZipWriter writer;
  writer.add(std::move(entry));
  if (zip64) writer.zip64();
  return built(writer);
}

// A one-entry archive whose payload is `data`, so a hand-made, cut or empty stream reaches the
// decoder of the given method.
std::string with_data(std::uint16_t method, std::string data, const std::string& content = "") {
  return one_entry({.name = "entry", .content = content, .method = method, .data = data}).bytes;
}

// The extra field declares a data size of 7: two bytes of version, two of the "AE" tag, one of
// strength and two for the method actually used, here 8.
std::string aes_extra() {
  std::string extra;
  testing::append16(extra, 0x9901);
  testing::append16(extra, 7);
  testing::append16(extra, 2);  // AE-2
  extra += "AE";
  extra.push_back(3);  // AES-256
  testing::append16(extra, 8);
  return extra;
}

TEST_F(ExtractZip, DamagedOrUnsupportedArchivesAreRefusedWithTheReadersText) {
  const std::string content = sample(40'000);
  const auto simple = [] { return built(ZipWriter{}.file("a.txt", "alpha")); };
  // Each damage starts from a freshly built archive and writes through the recorded offsets, so
  // cases never share altered bytes.
  const auto damaged = [&](const std::function<void(Built&)>& damage, bool zip64 = false) {
    Built b = zip64 ? built(ZipWriter{}.file("a.txt", "alpha").zip64()) : simple();
    damage(b);
    return b.bytes;
  };
  // Real streams for methods 8, 12 and 93, cut in half or damaged below.
  const std::string deflated = testing::compress(content, 8);
  const std::string bzipped = testing::compress(content, 12);
  const std::string zstded = testing::compress(content, 93);
  std::string bzip_damaged = bzipped;
  // XOR with 0x55 flips four bits of one byte in the middle of the bzip2 data.
  bzip_damaged[bzip_damaged.size() / 2] ^= 0x55;

  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"ten bytes", std::string(10, 'P'), "invalid Zip archive: Invalid zip header"},
      {"no end record", std::string(100, 'P'),
       "invalid Zip archive: Could not find central directory end"},
      {"end record further back than the longest comment",
       simple().bytes + std::string(65'536, ' '),
       "invalid Zip archive: Could not find central directory end"},
      {"several disks",
       damaged([](Built& b) { testing::put16(b.bytes, b.layout.end_record + 4, 1); }),
       "unsupported Zip archive: Support for multi-disk files is not implemented"},
      {"directory offset past its real place", damaged([](Built& b) {
         // The end record's directory offset is moved one byte past where the directory really
         // starts.
         testing::put32(b.bytes, b.layout.end_record + 16,
                        static_cast<std::uint32_t>(b.layout.central_directory + 1));
       }),
       "invalid Zip archive: Invalid central directory size or offset"},
      {"directory larger than the file",
       damaged([](Built& b) { testing::put32(b.bytes, b.layout.end_record + 12, 0x7FFFFFFF); }),
       "invalid Zip archive: Invalid central directory size or offset"},
      {"wrong central header signature",
       damaged([](Built& b) { b.bytes[b.layout.central_headers[0]] = 'X'; }),
       "invalid Zip archive: Invalid Central Directory header"},
      {"more entries claimed than present",
       damaged([](Built& b) { testing::put16(b.bytes, b.layout.end_record + 10, 2); }),
       "invalid Zip archive: Entry count does not match the central directory"},
      {"central header running into the end record",
       damaged([](Built& b) { testing::put16(b.bytes, b.layout.central_headers[0] + 28, 5 + 10); }),
       "invalid Zip archive: Invalid Central Directory header"},
      {"wrong local header signature",
       damaged([](Built& b) { b.bytes[b.layout.local_headers[0]] = 'X'; }),
       "invalid Zip archive: Invalid local file header"},
      {"ZIP64 end record missing",
       damaged([](Built& b) { b.bytes[b.layout.zip64_end_record] = 'X'; }, true),
       "invalid Zip archive: Could not find ZIP64 central directory end"},
      {"ZIP64 end record recorded past the locator",
       damaged([](Built& b) { testing::put64(b.bytes, b.layout.zip64_locator + 8, 1u << 30); },
               true),
       "invalid Zip archive: File cannot contain ZIP64 central directory end"},
      {"ZIP64 record on several disks",
       damaged([](Built& b) { testing::put32(b.bytes, b.layout.zip64_end_record + 16, 1); }, true),
       "unsupported Zip archive: Support for multi-disk files is not implemented"},
      {"method 14 under an unsafe name",
       one_entry({.name = "../evil", .content = "x", .method = 14}).bytes,
       "unsupported Zip archive: Compression method not supported"},
      {"AES method without its extra field", one_entry({.name = "e", .method = 99}).bytes,
       "invalid Zip archive: AES encryption without AES extra data field"},
      {"AES method, encrypted",
       one_entry({.name = "e", .method = 99, .flags = 1, .extra = aes_extra()}).bytes,
       "unsupported Zip archive: Password required to decrypt file"},
      {"AES extra field, flag clear",
       one_entry({.name = "e", .method = 99, .extra = aes_extra()}).bytes,
       "unsupported Zip archive: Password required to decrypt file"},
      {"AES extra field on a deflate entry, flag clear",
       one_entry({.name = "e", .content = "x", .method = 8, .extra = aes_extra()}).bytes,
       "unsupported Zip archive: Password required to decrypt file"},
      {"deflate, invalid block type", with_data(8, "\xff\xff\xff\xff"), "corrupt deflate stream"},
      {"deflate, cut short", with_data(8, deflated.substr(0, deflated.size() / 2), content),
       "corrupt deflate stream"},
      {"deflate, no data at all", with_data(8, ""), "corrupt deflate stream"},
      {"bzip2, no header", with_data(12, "not bzip2 at all"), "bzip2: bz2 header missing"},
      {"bzip2, damaged block", with_data(12, bzip_damaged, content), "bzip2: invalid data"},
      {"bzip2, cut short", with_data(12, bzipped.substr(0, bzipped.size() / 2), content),
       "decompression not finished but EOF reached"},
      {"zstd, not a frame", with_data(93, "not zstd data"), "Unknown frame descriptor"},
      {"zstd, cut short", with_data(93, zstded.substr(0, zstded.size() / 2), content),
       "Src size is incorrect"},
      {"zstd, no data at all", with_data(93, ""), "Src size is incorrect"},
  };
  // Every case must fail, and its text must match exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = extract(c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
  }
}

// 65,535 is the largest comment the end record's 16-bit length allows; one byte more of trailing
// data, as in the 65,536-space case above, and the record is no longer found.
TEST_F(ExtractZip, TheEndRecordIsFoundBehindTheLongestComment) {
  ZipWriter writer;
  writer.file("a.txt", "alpha").comment(std::string(65'535, 'c'));
  ASSERT_TRUE(extract(writer));
  EXPECT_EQ(tree(target()), (Tree{{"a.txt", "alpha"}}));
}

TEST(EnclosedPath, ResolvesDotsLexicallyAndKeepsAFinalSeparator) {
  // Dots are resolved by text alone: "a/.." becomes the empty path, "..." is an ordinary name, and
  // a final separator of either kind stays as '/'.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "a/b"}, {"a\\b", "a/b"},       {"a/../b", "b"}, {"a//b/./", "a/b/"},
      {"a/..", ""},   {"trail\\", "trail/"}, {"...", "..."},  {"a/b/../../c", "c"},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    auto result = enclosed_path(name);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, path);
  }
}

}  // namespace
}  // namespace pellmora
