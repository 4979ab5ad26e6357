// The launcher's own files on odd ground: FIFOs, devices and huge files where
// a settings, version or cache file belongs; links, modes, unwritable
// directories and a full disk when one is written.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "lib/game_directory.hpp"
#include "lib/launcher_config.hpp"
#include "manifest/manifest_cache.hpp"
#include "platform/os/os.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace pellmora {
namespace {

namespace fs = std::filesystem;
using testing::as_unprivileged;
using testing::ScopedWorkingDir;
using testing::TempDir;

constexpr std::string_view kValidConfig =
    R"({"language":"vi","close_behavior":"Exit","launch_at_startup":true})";

// Puts `kind` of thing at `path`.
void make(const fs::path& path, std::string_view kind) {
  if (kind == "fifo") ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  if (kind == "link to /dev/zero") fs::create_symlink("/dev/zero", path);
  if (kind == "directory") fs::create_directory(path);
  if (kind == "2 MiB file") testing::write_file(path, std::string(2u << 20, ' '));
}

TEST(LocalFiles, OnlyBoundedRegularFilesAreRead) {
  TempDir dir;
  ScopedWorkingDir cwd(dir.path());
  os::override_base_dir(dir.path());
  fs::create_directories(dir / "game");
  fs::create_directories(dir / "cache");
  for (const std::string_view kind : {"fifo", "link to /dev/zero", "directory", "2 MiB file"}) {
    SCOPED_TRACE(kind);
    for (const fs::path& path : {dir / "config.json", dir / "game" / "version.txt"}) {
      fs::remove_all(path);
      make(path, kind);
    }
    // A few system calls each. What this bound is there for never ends (a
    // FIFO opened until a writer comes, a device read to its end), so it is
    // far beyond anything a loaded machine adds.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(load_config(), LauncherConfig{});
    EXPECT_EQ(get_local_version(), kNotInstalledVersion);
    EXPECT_FALSE(os::read_file(dir / "config.json", os::kSmallFileLimit));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // The bound itself: a settings file of exactly 1 MiB is read, one byte
  // more is not.
  for (const std::size_t size : {os::kSmallFileLimit, os::kSmallFileLimit + 1}) {
    SCOPED_TRACE(size);
    std::string padded(kValidConfig);
    padded.resize(size, ' ');
    fs::remove_all(dir / "config.json");
    testing::write_file(dir / "config.json", padded);
    EXPECT_EQ(load_config().language, size == os::kSmallFileLimit ? "vi" : "en");
  }
  // The cache file's bound is the manifest's own, far above 1 MiB.
  fs::remove_all(dir / "cache" / "manifest.json");
  make(dir / "cache" / "manifest.json", "fifo");
  EXPECT_FALSE(load_manifest_cache());
  testing::write_file(dir / "config.json", kValidConfig);
  EXPECT_EQ(load_config().language, "vi");
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LocalFiles, ReplacementKeepsLinksAndModesAndFallsBackToWritingInPlace) {
  TempDir dir;
  fs::create_directory(dir / "real");
  testing::write_file(dir / "real" / "settings.json", "old");
  // A mode the temporary file is not made with (mkstemp makes it 0600).
  ::chmod((dir / "real" / "settings.json").c_str(), 0640);
  fs::create_symlink("real/settings.json", dir / "config.json");
  ASSERT_TRUE(os::write_file_atomic(dir / "config.json", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(testing::read_file(dir / "real" / "settings.json"), "new");
  struct stat st;
  ASSERT_EQ(::stat((dir / "real" / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"settings.json"});

  // A writable file in a directory where nothing can be created.
  fs::create_directory(dir / "locked");
  testing::write_file(dir / "locked" / "config.json", "old");
  ASSERT_EQ(::chown((dir / "locked" / "config.json").c_str(),
                    ::geteuid() == 0 ? 65534 : ::geteuid(), static_cast<gid_t>(-1)),
            0);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "locked").c_str(), 0555);
  const fs::path file = dir / "locked" / "config.json";
  EXPECT_EQ(as_unprivileged([&] { return os::write_file_atomic(file, "new") ? 0 : 1; }), 0);
  ::chmod((dir / "locked").c_str(), 0755);
  EXPECT_EQ(testing::read_file(file), "new");
  EXPECT_EQ(names_in(dir / "locked"), std::vector<std::string>{"config.json"});
}

// A tmpfs of a few pages and a few inodes, mounted for the test and filled
// to the last byte, and where a test asks, to the last inode.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k,nr_inodes=32") != 0)
      GTEST_SKIP() << "a full disk needs a small tmpfs, which needs root";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
  void fill() {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  // Empty files "inode-0", "inode-1"... until no file at all can be made.
  void use_up_inodes() {
    for (int i = 0;; ++i) {
      const fs::path path = dir / ("inode-" + std::to_string(i));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC);
        return;
      }
      ::close(fd);
    }
  }
  // What is in the test's directory but the inodes' files.
  std::vector<std::string> names_but_inodes() {
    std::vector<std::string> names = names_in(dir.path());
    std::erase_if(names, [](const std::string& name) { return name.starts_with("inode-"); });
    return names;
  }
  TempDir dir;
  bool mounted = false;
};

// The new content is larger than the old one and the free space together: a
// write in place would truncate the old file and leave a partial new one.
// With no byte left the temporary file is made and its write fails; with no
// inode left either it cannot even be made, and writing in place is the
// only way left, which must not be taken.
TEST_F(FullDisk, AFailedSettingsWriteKeepsTheOldFileWhole) {
  ScopedWorkingDir cwd(dir.path());
  write_config_file(LauncherConfig{"vi", CloseBehavior::Exit, false});
  const std::string before = testing::read_file(dir / "config.json");
  fill();
  for (const bool inodes_left : {true, false}) {
    SCOPED_TRACE(inodes_left ? "no byte left" : "no byte and no inode left");
    if (!inodes_left) use_up_inodes();
    write_config_file(LauncherConfig{std::string(32 * 1024, 'x'), CloseBehavior::Exit, false});
    EXPECT_EQ(testing::read_file(dir / "config.json"), before);
    EXPECT_EQ(names_but_inodes(), (std::vector<std::string>{"config.json", "filler"}));
  }
}

TEST_F(FullDisk, AFailedCacheWriteKeepsTheOldFileWhole) {
  os::override_base_dir(dir.path());
  GameManifest manifest{"G", std::nullopt, "1.0", "https://x/g.zip", "ab", {}, {}, {}, {}, {}, {}};
  save_manifest_cache(manifest);
  const std::string before = testing::read_file(dir / "cache" / "manifest.json");
  fill();
  manifest.backgrounds.assign(2000, "https://x/a-background-image-address.png");
  save_manifest_cache(manifest);
  EXPECT_EQ(testing::read_file(dir / "cache" / "manifest.json"), before);
  EXPECT_EQ(names_in(dir / "cache"), std::vector<std::string>{"manifest.json"});
}

}  // namespace
}  // namespace pellmora
