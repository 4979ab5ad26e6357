// The unpacking loop: each entry's name checked, then a directory made or the
// entry's content streamed into its file.
#include "downloader/extract_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "platform/os/os.hpp"
#include "platform/zip/zip.hpp"

namespace pellmora {
namespace {

namespace fs = std::filesystem;
using Status = std::expected<void, std::string>;

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the parent of the first `end` bytes of `path` ends; 0 when it has none.
std::size_t parent_end(const std::string& path, std::size_t end) {
  while (end > 1 && path[end - 1] == '/') --end;
  const auto slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return 0;
  if (slash == 0) return 1;
  end = slash;
  while (end > 1 && path[end - 1] == '/') --end;
  return end;
}

// std::filesystem::create_directories gives up with ENAMETOOLONG on paths a
// thousand levels deep, far below the system's limit, where mkdir does not.
// Up to the deepest ancestor that exists, then down again making each level.
Status make_directories(const fs::path& path) {
  const std::string& text = path.native();
  std::vector<std::size_t> missing;
  for (std::size_t end = text.size();;) {
    const std::string prefix = text.substr(0, end);
    if (::mkdir(prefix.c_str(), 0777) == 0) break;
    const int err = errno;
    if (err == EEXIST && is_directory(prefix)) break;
    if (err != ENOENT) return std::unexpected(os::error_text(err));
    missing.push_back(end);
    end = parent_end(text, end);
    if (end == 0) return std::unexpected(os::error_text(err));
  }
  for (auto end = missing.rbegin(); end != missing.rend(); ++end) {
    const std::string prefix = text.substr(0, *end);
    if (::mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(prefix))) {
      return std::unexpected(os::error_text(errno));
    }
  }
  return {};
}

// Only the execute bits of a regular file's recorded mode: a game unpacked
// here must start, but no set-id bit, link or other attribute is restored.
mode_t execute_bits(const zip::Entry& entry) {
  const std::uint32_t mode = entry.unix_mode();
  const std::uint32_t type = mode & S_IFMT;
  if (type != 0 && type != S_IFREG) return 0;
  return static_cast<mode_t>(mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

class OutputFile {
 public:
  // Always a new file: one truncated in place would keep the mode of an
  // earlier entry of the same name, its execute bits among them.
  static std::expected<OutputFile, std::string> create(const fs::path& path, mode_t execute) {
    int fd = create_new(path, execute);
    if (fd < 0 && errno == EEXIST) {
      if (::unlink(path.c_str()) != 0) return std::unexpected(os::error_text(errno));
      fd = create_new(path, execute);
    }
    if (fd < 0) return std::unexpected(os::error_text(errno));
    return OutputFile(fd);
  }
  OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os::error_text(errno));
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os::error_text(errno));
    return {};
  }

 private:
  explicit OutputFile(int fd) : fd_(fd) {}

  static int create_new(const fs::path& path, mode_t execute) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 | execute);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  int fd_;
};

Status write_entry(zip::EntryReader& reader, const fs::path& target, std::string_view relative,
                   mode_t execute, std::span<std::uint8_t> buffer) {
  // A name ending with a separator that is not a directory entry still names
  // a file: creating it fails, as it does on the target platform.
  std::string_view stem = relative;
  if (stem.ends_with('/')) stem.remove_suffix(1);
  const auto slash = stem.rfind('/');
  const fs::path parent = slash == std::string_view::npos ? target : target / stem.substr(0, slash);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0) {
    if (auto made = make_directories(parent); !made) return made;
  }

  auto file = OutputFile::create(target / relative, execute);
  if (!file) return std::unexpected(file.error());
  while (true) {
    auto n = reader.read(buffer);
    if (!n) return std::unexpected(n.error().text);
    if (*n == 0) break;
    if (auto written = file->write(buffer.first(*n)); !written) return written;
  }
  return file->close();
}

}  // namespace

std::optional<std::string> enclosed_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && is_separator(name.front())) return std::nullopt;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;

  std::vector<std::string_view> components;
  std::size_t begin = 0;
  while (begin <= name.size()) {
    std::size_t end = begin;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view component = name.substr(begin, end - begin);
    if (component == "..") {
      if (components.empty()) return std::nullopt;
      components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    begin = end + 1;
  }

  // Resolved here rather than by the file system: Windows resolves ".."
  // lexically, so "a/../b" needs no directory "a", and on POSIX it would.
  std::string path;
  for (const std::string_view component : components) {
    if (!path.empty()) path.push_back('/');
    path.append(component);
  }
  if (!name.empty() && is_separator(name.back()) && !path.empty()) path.push_back('/');
  return path;
}

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& target) {
  auto archive = zip::Archive::open(archive_path);
  if (!archive) return std::unexpected(archive.error().text);

  std::array<std::uint8_t, 8192> buffer;
  const auto entries = archive->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Opening refuses encrypted entries and unknown methods even when the
    // name would be skipped.
    auto reader = archive->open_entry(i);
    if (!reader) return std::unexpected(reader.error().text);
    const zip::Entry& entry = entries[i];
    const auto relative = enclosed_path(entry.name);
    if (!relative) continue;
    if (entry.is_directory()) {
      if (auto made = make_directories(target / *relative); !made) return made;
      continue;
    }
    if (auto written = write_entry(*reader, target, *relative, execute_bits(entry), buffer);
        !written) {
      return written;
    }
  }
  return {};
}

}  // namespace pellmora
