// Removing a tree: links removed and never followed, nothing there is no
// failure, a tree far deeper than the descriptor limit and than PATH_MAX goes
// with a handful of descriptors, directories of ours without write, read or
// search permission go too, and what cannot go is named while the rest goes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/os/os.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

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
  EXPECT_EQ(os::remove_tree(dir / "file/below").error(),
            "Not a directory (os error 20): \"" + (dir / "file/below").string() + "\"");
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

// A folder of the tree moved elsewhere while the tree goes: climbing back
// through its "..", the removal would land in the folder's new parent and
// empty everything above it there. It stops instead, and nothing outside the
// tree is touched.
TEST(RemoveTree, AFolderMovedAwayMeanwhileLeadsTheRemovalNowhereElse) {
  TempDir dir;
  // Deeper than the levels the removal keeps open, so that it reopens some.
  const fs::path root = dir / "tree";
  fs::path level = root;
  for (int i = 0; i < 20; ++i) testing::write_file((level /= "level") / "file", "goes");
  // Deeper than the whole tree, so that even a removal climbing all of it
  // from the bottom stays within: a file at every level.
  fs::path elsewhere = dir / "outside";
  std::vector<fs::path> kept;
  for (int i = 0; i < 40; ++i) {
    kept.push_back((elsewhere /= "o") / "kept");
    testing::write_file(kept.back(), "stays");
  }

  int reopenings = 0;
  os::override_before_reopening_a_parent([&] {
    if (reopenings++ > 0) return;
    // The deepest folder left is the one whose parent is reopened now.
    fs::path deepest = root;
    while (fs::is_directory(deepest / "level")) deepest /= "level";
    fs::rename(deepest, elsewhere / "moved");
  });
  auto removed = os::remove_tree(root);
  os::override_before_reopening_a_parent(nullptr);
  ASSERT_GT(reopenings, 0);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("Stale file handle (os error 116): ")) << removed.error();
  for (const fs::path& file : kept) EXPECT_EQ(testing::read_file(file), "stays") << file;
  EXPECT_TRUE(fs::is_directory(elsewhere / "moved"));
}

// One thing below a row's directory, made by root and then handed to the user
// who removes the tree unless `roots` keeps it root's. Modes are set once
// everything is made, so that a directory of 0555 still gets its content.
struct Entry {
  enum Kind { Dir, File, Link } kind;
  std::string path;
  mode_t mode = 0644;
  std::string to = {};
  bool roots = false;
};

Entry directory(std::string path, mode_t mode) {
  return {Entry::Dir, std::move(path), mode};
}
Entry file(std::string path) {
  return {Entry::File, std::move(path)};
}
Entry link_to(std::string path, std::string to) {
  return {Entry::Link, std::move(path), 0, std::move(to)};
}
Entry roots(Entry entry) {
  entry.roots = true;
  return entry;
}

// `count` directories of `mode` below `top`, each inside the last and each
// holding a file.
std::string spine(const std::string& top, int count) {
  std::string path = top;
  for (int i = 0; i < count; ++i) path += "/d";
  return path;
}
std::vector<Entry> chain(const std::string& top, int count, mode_t mode) {
  std::vector<Entry> entries;
  for (int i = 1; i <= count; ++i) {
    entries.push_back(directory(spine(top, i), mode));
    entries.push_back(file(spine(top, i) + "/f"));
  }
  return entries;
}
std::vector<Entry> join(std::initializer_list<std::vector<Entry>> parts) {
  std::vector<Entry> entries;
  for (const auto& part : parts) entries.insert(entries.end(), part.begin(), part.end());
  return entries;
}

// Deeper than the levels whose streams stay open, so that the levels above
// are reopened through ".." and scanned again.
constexpr int kDeep = 12;

struct Row {
  const char* what;
  std::vector<Entry> entries;
  std::string target;
  std::string failing = {};  // what the error names; nothing for success
};

bool within(const std::string& path, const std::string& top) {
  return path == top || path.starts_with(top + "/");
}

std::set<std::string> paths_below(const fs::path& top) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(top))
    paths.insert(entry.path().lexically_relative(top).string());
  return paths;
}

// What os::remove_tree answers, run as the user who owns the tree: "removed"
// or its error. A walk that does not return within seconds fails the row.
std::string remove_as_user(const fs::path& path) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  const int status = testing::as_unprivileged([&] {
    ::close(ends[0]);
    ::alarm(10);
    auto removed = os::remove_tree(path);
    const std::string answer = removed ? "removed" : removed.error();
    return ::write(ends[1], answer.data(), answer.size()) == ssize_t(answer.size()) ? 0 : 1;
  });
  ::close(ends[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(ends[0]);
  EXPECT_EQ(status, 0) << "the removal did not return";
  return answer;
}

// Makes the row's entries in `base`, removes its target as the user and
// checks that exactly what the error names is left, with what leads to it
// and what lies in directories of root's, and that nothing outside the
// target was touched.
void check(const Row& row, const fs::path& base) {
  SCOPED_TRACE(row.what);
  if (::geteuid() != 0 && std::ranges::any_of(row.entries, &Entry::roots)) return;
  const uid_t user = ::geteuid() == 0 ? testing::kNobody : ::geteuid();
  ASSERT_TRUE(fs::create_directory(base));
  ASSERT_EQ(::chown(base.c_str(), user, user), 0);
  for (const Entry& e : row.entries) {
    const fs::path path = base / e.path;
    if (e.kind == Entry::Dir) ASSERT_TRUE(fs::create_directory(path)) << e.path;
    if (e.kind == Entry::File) testing::write_file(path, e.path);
    if (e.kind == Entry::Link) fs::create_symlink(e.to, path);
    ASSERT_EQ(::lchown(path.c_str(), e.roots ? 0 : user, e.roots ? 0 : user), 0) << e.path;
  }
  for (auto e = row.entries.rbegin(); e != row.entries.rend(); ++e) {
    if (e->kind != Entry::Link) ASSERT_EQ(::chmod((base / e->path).c_str(), e->mode), 0);
  }

  const std::string answer = remove_as_user(base / row.target);
  if (row.failing.empty()) {
    EXPECT_EQ(answer, "removed");
  } else {
    EXPECT_EQ(answer, "Permission denied (os error 13): \"" + (base / row.failing).string() + "\"");
  }
  const auto in_roots_directory = [&](const Entry& e) {
    return std::ranges::any_of(row.entries, [&](const Entry& d) {
      return d.kind == Entry::Dir && d.roots && d.path != e.path && within(e.path, d.path);
    });
  };
  std::set<std::string> left;
  for (const Entry& e : row.entries) {
    const bool stays =
        !row.failing.empty() && (within(row.failing, e.path) || in_roots_directory(e));
    if (!within(e.path, row.target) || stays) left.insert(e.path);
  }
  EXPECT_EQ(paths_below(base), left);
  for (const Entry& e : row.entries) {
    struct stat st;
    if (within(e.path, row.target) || e.kind == Entry::Link) continue;
    ASSERT_EQ(::lstat((base / e.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path << " is outside the tree";
  }
}

// Where each row is made: below a directory the user may enter but not
// write, one of the user's own.
class RemoveTreeAsUser : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(dir.path().c_str(), 0755); }
  fs::path next_base() { return dir / std::to_string(++rows_); }
  TempDir dir;

 private:
  int rows_ = 0;
};

TEST_F(RemoveTreeAsUser, DirectoriesOfOursGoWhateverTheirModes) {
  const Row rows[] = {
      {"a read-only directory with files and a link out",
       {directory("outside", 0555), file("outside/f"), directory("tree", 0755),
        directory("tree/locked", 0555), file("tree/locked/a"), file("tree/locked/b"),
        link_to("tree/locked/out", "../../outside")},
       "tree"},
      {"a read-only directory in another",
       {directory("tree", 0755), directory("tree/outer", 0555), file("tree/outer/f"),
        directory("tree/outer/inner", 0555), file("tree/outer/inner/f")},
       "tree"},
      {"a directory nobody may open",
       {directory("tree", 0755), directory("tree/sealed", 0000), file("tree/sealed/f"),
        directory("tree/sealed/sub", 0755), file("tree/sealed/sub/f")},
       "tree"},
      {"a root nobody may open",
       {directory("tree", 0000), file("tree/f"), directory("tree/locked", 0555),
        file("tree/locked/f")},
       "tree"},
      {"read-only directories deeper than the levels kept open",
       join({{directory("tree", 0755)},
             chain("tree", kDeep, 0555),
             {directory(spine("tree", kDeep) + "/sealed", 0000),
              file(spine("tree", kDeep) + "/sealed/f"), directory("tree/d/locked", 0555),
              file("tree/d/locked/f")}}),
       "tree"},
  };
  for (const Row& row : rows) check(row, next_base());
}

TEST_F(RemoveTreeAsUser, WhatCannotGoIsNamedAndTheRestGoes) {
  const std::string bottom = spine("tree", kDeep);
  const Row rows[] = {
      // A failed name is passed by when its level is scanned again; the
      // directories that lead to it, left because of it, too.
      {"a file of root's in a directory of root's, deep down",
       join({{directory("tree", 0755), directory("tree/locked", 0555), file("tree/locked/f")},
             chain("tree", kDeep, 0555),
             {roots(directory(bottom + "/roots", 0755)), roots(file(bottom + "/roots/f")),
              file(bottom + "/roots-sibling"), directory("tree/d/locked", 0555),
              file("tree/d/locked/f")}}),
       "tree", bottom + "/roots/f"},
      {"a directory of root's that nobody may open, deep down",
       join({{directory("tree", 0755)},
             chain("tree", kDeep, 0555),
             {roots(directory(bottom + "/sealed", 0000)), roots(file(bottom + "/sealed/f")),
              directory(bottom + "/sealed-sibling", 0000), file(bottom + "/sealed-sibling/f"),
              roots(directory(bottom + "/sealed-empty", 0000))}}),
       "tree", bottom + "/sealed"},
      // The directory holding the tree is the user's own, but not the tree's
      // to change.
      {"a tree in a read-only directory",
       {directory("parent", 0555), directory("parent/tree", 0555), file("parent/tree/f"),
        directory("parent/tree/sealed", 0000), file("parent/tree/sealed/f")},
       "parent/tree",
       "parent/tree"},
  };
  for (const Row& row : rows) check(row, next_base());
}

}  // namespace
}  // namespace pellmora
