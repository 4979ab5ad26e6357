// Runs one archive operation of the launcher for the benchmark scripts:
//   archive_bench sha256 FILE EXPECTED       verify_sha256 as the download task calls it
//   archive_bench sha256-reads SIZE FILE     the same digest through reads of SIZE bytes
//   archive_bench extract ARCHIVE DIR        extract_zip into an existing DIR
//   archive_bench pack-zstd DIR ARCHIVE      a Zstandard ZIP of DIR's files, which no
//                                            standard tool here writes
//   archive_bench bzip2-alone ARCHIVE        libbz2 alone on every bzip2 entry's data, one
//                                            after the other, output thrown away: the
//                                            decoder's own speed, for comparison
#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/extract_zip.hpp"
#include "downloader/verify_sha256.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/zip/zip.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace fs = std::filesystem;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "archive_bench: %s\n", text.c_str());
  return 1;
}

int sha256_reads(std::size_t size, const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open");
  std::vector<std::uint8_t> buffer(size);
  pellmora::crypto::Sha256 sha;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    sha.update(std::span(buffer).first(static_cast<std::size_t>(n)));
  }
  ::close(fd);
  std::printf("%s\n", pellmora::crypto::to_hex(sha.finish()).c_str());
  return n < 0 ? 1 : 0;
}

// Reads each bzip2 entry's compressed data whole (the archive is in page
// cache) and decodes it into one 1 MiB buffer over and over.
int bzip2_alone(const char* path) {
  auto archive = pellmora::zip::Archive::open(path);
  if (!archive) return fail(archive.error().text);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open");
  std::vector<char> data;
  std::vector<char> out(1 << 20);
  std::uint64_t produced = 0;
  for (const auto& entry : archive->entries()) {
    if (entry.method != 12) continue;
    unsigned char header[30];
    if (::pread(fd, header, sizeof header, static_cast<off_t>(entry.local_header_offset)) != 30) {
      return fail("short local header");
    }
    const std::uint64_t start = entry.local_header_offset + 30 + (header[26] | header[27] << 8) +
                                (header[28] | header[29] << 8);
    data.resize(entry.compressed_size);
    if (::pread(fd, data.data(), data.size(), static_cast<off_t>(start)) !=
        static_cast<ssize_t>(data.size())) {
      return fail("short data");
    }
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return fail("BZ2_bzDecompressInit");
    stream.next_in = data.data();
    stream.avail_in = static_cast<unsigned>(data.size());
    int rc = BZ_OK;
    while (rc == BZ_OK) {
      stream.next_out = out.data();
      stream.avail_out = static_cast<unsigned>(out.size());
      rc = BZ2_bzDecompress(&stream);
      produced += out.size() - stream.avail_out;
    }
    BZ2_bzDecompressEnd(&stream);
    if (rc != BZ_STREAM_END) return fail("bzip2 data error");
  }
  ::close(fd);
  std::printf("%llu\n", static_cast<unsigned long long>(produced));
  return 0;
}

int pack_zstd(const fs::path& dir, const fs::path& archive) {
  pellmora::testing::ZipWriter writer;
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (item.is_regular_file()) files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    writer.file(fs::relative(file, dir).generic_string(), pellmora::testing::read_file(file), 93);
  }
  writer.write(archive);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "sha256") {
    auto answer = pellmora::verify_sha256(argv[2], argv[3]);
    if (!answer) return fail(answer.error());
    return *answer == pellmora::ChecksumMatch::Match ? 0 : fail("mismatch");
  }
  if (args.size() == 3 && args[0] == "sha256-reads") {
    return sha256_reads(std::stoul(argv[2]), argv[3]);
  }
  if (args.size() == 3 && args[0] == "extract") {
    auto done = pellmora::extract_zip(argv[2], argv[3]);
    return done ? 0 : fail(done.error());
  }
  if (args.size() == 3 && args[0] == "pack-zstd") return pack_zstd(argv[2], argv[3]);
  if (args.size() == 2 && args[0] == "bzip2-alone") return bzip2_alone(argv[2]);
  return fail(
      "usage: sha256 FILE EXPECTED | sha256-reads SIZE FILE | extract ARCHIVE DIR | "
      "pack-zstd DIR ARCHIVE | bzip2-alone ARCHIVE");
}
