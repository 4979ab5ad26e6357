// Any bytes as an archive: read its directory, check every name as the
// unpacking does, and stream every entry it lets us open to its end.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "downloader/extract_zip.hpp"
#include "platform/zip/zip.hpp"

namespace {

// The reader opens files by path; a memory file spares the disk.
struct Input {
  int fd;
  std::string path;
};

const Input& input() {
  static const Input in = [] {
    const int fd = ::memfd_create("zip-input", 0);
    if (fd < 0) std::abort();
    return Input{fd, "/proc/self/fd/" + std::to_string(fd)};
  }();
  return in;
}

void check_enclosed(const std::string& name) {
  const auto path = pellmora::enclosed_path(name);
  if (!path) return;
  // What the check lets through stays below the target: relative, with no
  // ".." left in it.
  if (path->starts_with('/') || path->find('\\') != std::string::npos) std::abort();
  std::size_t begin = 0;
  while (begin <= path->size()) {
    const std::size_t end = std::min(path->find('/', begin), path->size());
    if (path->substr(begin, end - begin) == "..") std::abort();
    begin = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input& in = input();
  if (::ftruncate(in.fd, 0) != 0 || ::pwrite(in.fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }

  auto archive = pellmora::zip::Archive::open(in.path);
  if (!archive) return 0;
  std::array<std::uint8_t, 8192> buffer;
  const auto entries = archive->entries();
  for (std::size_t i = 0; i < entries.size() && i < 64; ++i) {
    check_enclosed(entries[i].name);
    auto reader = archive->open_entry(i);
    if (!reader) continue;
    // Small inputs can inflate to a great deal; a bound keeps runs short.
    std::size_t total = 0;
    while (total < (16u << 20)) {
      auto n = reader->read(buffer);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  return 0;
}
