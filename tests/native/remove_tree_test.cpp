// Removing a tree: links removed and never followed, nothing there is no
// failure, and a tree far deeper than the descriptor limit and than PATH_MAX
// goes with a handful of descriptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/os/os.hpp"
#include "support/temp_dir.hpp"

namespace pellmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

bool present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(RemoveTree, RemovesLinksNotWhatTheyPointTo) {
  TempDir dir;
  const fs::path kept = dir / "kept";
  testing::write_file(kept / "file", "stays");
  const fs::path tree = dir / "tree";
  testing::write_file(tree / "a/b/file", "goes");
  fs::create_directory(tree / "empty");
  fs::create_directory_symlink(kept, tree / "a/to_dir");
  fs::create_symlink(kept / "file", tree / "a/b/to_file");
  fs::create_symlink(dir / "nowhere", tree / "dangling");
  fs::create_directory_symlink(kept, dir / "link");
  testing::write_file(dir / "plain", "a file");

  struct Case {
    const char* what;
    fs::path path;
  };
  const Case cases[] = {
      {"a directory with links below it", tree},
      {"a link to a directory", dir / "link"},
      {"a file", dir / "plain"},
      {"nothing", dir / "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto removed = os::remove_tree(c.path);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(present(c.path));
  }
  EXPECT_EQ(testing::read_file(kept / "file"), "stays");
}

TEST(RemoveTree, FailuresCarryTheSystemsText) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  EXPECT_EQ(os::remove_tree(dir / "file/below").error(), "Not a directory (os error 20)");
}

// Sets the soft descriptor limit for the life of the object.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &previous_), 0);
    rlimit lowered = previous_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }

 private:
  rlimit previous_{};
};

// The lowest descriptor number not in use.
int first_free_descriptor() {
  const int fd = ::open("/", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// `depth` levels below `root`, each holding a file and a link out of the
// tree, built level by level since the whole path is longer than PATH_MAX.
void build_deep_tree(const fs::path& root, int depth, const fs::path& outside) {
  fs::create_directory(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "level", 0755), 0);
    const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ASSERT_EQ(::symlinkat(outside.c_str(), fd, "out"), 0);
    const int next = ::openat(fd, "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

TEST(RemoveTree, ATreeDeeperThanTheDescriptorLimitGoesWithFewDescriptors) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  const fs::path root = dir / "deep";
  constexpr int kDepth = 1'500;
  build_deep_tree(root, kDepth, outside);
  ASSERT_GT(root.native().size() + kDepth * sizeof("level"), std::size_t{PATH_MAX});

  // Far below the common limit of 1,024: every descriptor above the ones
  // already open counts.
  constexpr int kAllowed = 16;
  {
    DescriptorLimit limit(static_cast<rlim_t>(first_free_descriptor() + kAllowed));
    auto removed = os::remove_tree(root);
    ASSERT_TRUE(removed) << removed.error();
  }
  EXPECT_FALSE(present(root));
  EXPECT_TRUE(fs::is_directory(outside));
}

}  // namespace
}  // namespace pellmora
