// Runs one archive operation of the launcher for the benchmark scripts:
//   archive_bench sha256 FILE EXPECTED       verify_sha256 as the download task calls it
//   archive_bench sha256-reads SIZE FILE     the same digest through reads of SIZE bytes
//   archive_bench extract ARCHIVE DIR        extract_zip into an existing DIR
//   archive_bench pack-zstd DIR ARCHIVE      a Zstandard ZIP of DIR's files, which no
//                                            standard tool here writes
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
  return fail(
      "usage: sha256 FILE EXPECTED | sha256-reads SIZE FILE | extract ARCHIVE DIR | "
      "pack-zstd DIR ARCHIVE");
}
