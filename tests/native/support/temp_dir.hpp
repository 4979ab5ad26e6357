// A fresh directory per test, removed at the end; optionally the working
// directory while the test runs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace pellmora::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the trailing XXXXXX in place and creates the directory, so the pattern has
    // to be a writable buffer, which is why it is a local string and not a temporary.
    std::string pattern = (std::filesystem::temp_directory_path() / "pellmora-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first so that remove_all can enter and empty directories a
    // test made unreadable or unwritable; the error_code overloads keep the destructor from
    // throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the life of the object.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDir() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  // Missing parent directories are created, and trunc replaces any earlier content.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pellmora::testing
