// The game directory: where it is, the installed version, and starting the game.
#include "lib/game_directory.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/os/os.hpp"
#include "support/temp_dir.hpp"

namespace pellmora {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// base_dir follows /proc/self/exe, not the working directory; the second check, after moving into
// another directory, shows that.
TEST(BaseDir, IsTheExecutablesDirectory) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(base_dir(), exe.parent_path());
  TempDir elsewhere;
  testing::ScopedWorkingDir cwd(elsewhere.path());
  EXPECT_EQ(base_dir(), exe.parent_path());
}

class GameDir : public ::testing::Test {
 protected:
  // Pointing the base at a temporary directory makes every call look for the game in base/game.
  void SetUp() override { os::override_base_dir(base.path()); }
  fs::path game() const { return base / "game"; }

  TempDir base;
};

TEST_F(GameDir, LocalVersionIsTrimmedTextOrNotInstalled) {
  // With no game directory at all the version reads as "0.0.0".
  EXPECT_EQ(get_local_version(), "0.0.0");  // no game directory
  // Unicode white space at either end is trimmed but a zero-width space is kept; an empty or blank
  // file gives "", while bytes that are not valid UTF-8 give "0.0.0".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3\r\n", "1.2.3"},
      {"  1.2.3\t", "1.2.3"},
      {"\xe3\x80\x80" "1.0 beta\xc2\xa0\xe2\x80\xa8", "1.0 beta"},  // ideographic, no-break, line sep.
      {"\xe2\x80\x8b" "1.0", "\xe2\x80\x8b" "1.0"},  // zero-width space is no white space
      {"", ""},
      {" \n ", ""},
      {"1.\xff", "0.0.0"},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    // Each case overwrites the same version file.
    testing::write_file(game() / "version.txt", content);
    EXPECT_EQ(get_local_version(), expected);
  }
  fs::remove(game() / "version.txt");
  // A directory in the version file's place cannot be read, which also gives "0.0.0".
  fs::create_directory(game() / "version.txt");
  EXPECT_EQ(get_local_version(), "0.0.0");
}

TEST(GameExeName, StaysInsideTheGameDirectory) {
  // Either separator counts, and dots are fine while they resolve inside; roots, network paths,
  // drive prefixes and any climb above the start are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"game.exe", true},  {"bin\\game.exe", true}, {"bin/game.exe", true},
      {"./game.exe", true}, {"a/../b.exe", true},    {"a\\..\\b.exe", true},
      {"/x", false},       {"\\x", false},          {"\\\\server\\share\\x.exe", false},
      {"C:x", false},      {"c:\\x.exe", false},    {"..\\other.exe", false},
      {"../other.exe", false}, {"a/../../b.exe", false}, {"a/..\\..\\b.exe", false},
  };
  for (const auto& [name, inside] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_contained_relative_path(name), inside);
  }
}

TEST_F(GameDir, RefusesMissingOrOutsideExecutablesWithTheQuotedPath) {
  fs::create_directories(game());
  auto r = spawn_game("game.exe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Game executable not found at \"" + (game() / "game.exe").string() + "\"");
  // A file that exists outside the game directory is still "not found".
  testing::write_file(base / "other.exe", "#!/bin/sh\n");
  ::chmod((base / "other.exe").c_str(), 0755);
  // The file exists and is executable, yet a name that climbs out of the game directory is
  // reported as not found.
  auto outside = spawn_game("..\\other.exe");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().rfind("Game executable not found at \"", 0), 0u);
  auto absolute = spawn_game((base / "other.exe").string());
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error().rfind("Game executable not found at ", 0), 0u);
  // Quotes, backslashes and control characters in the path are escaped.
  auto odd = spawn_game("a\"b\tc");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "Game executable not found at \"" + game().string() + "/a\\\"b\\tc\"");
  // Every character that would not show as itself is written as its code.
  const std::vector<std::pair<std::string, std::string>> unprintable = {
      {"a\u00a0b", "a\\u{a0}b"},        // no-break space
      {"a\u2028b", "a\\u{2028}b"},      // line separator
      {"a\ue000b", "a\\u{e000}b"},      // private use
      {"a\U000e0001b", "a\\u{e0001}b"}, // format (language tag)
      {"a\ufdd0b", "a\\u{fdd0}b"},      // non-character
      {"a\U0003fffeb", "a\\u{3fffe}b"}, // non-character
      {"a\u0378b", "a\\u{378}b"},       // unassigned
      {"a b\u00e9\u4e2d", "a b\u00e9\u4e2d"},
      {std::string("a\0b", 3), "a\\u{0}b"},
  };
  for (const auto& [name, shown] : unprintable) {
    SCOPED_TRACE(shown);
    auto refused = spawn_game(name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Game executable not found at \"" + game().string() + "/" + shown + "\"");
  }
}

TEST_F(GameDir, ExistingButUnstartableGivesTheSystemText) {
  // A directory gives the system's error 13 text, and a file marked executable that is no program
  // gives error 8.
  fs::create_directories(game() / "folder.exe");
  EXPECT_EQ(spawn_game("folder.exe").error(), "Permission denied (os error 13)");
  testing::write_file(game() / "garbage.exe", "\x01\x02 not a program");
  ::chmod((game() / "garbage.exe").c_str(), 0755);
  EXPECT_EQ(spawn_game("garbage.exe").error(), "Exec format error (os error 8)");
}

// Children of this process that have ended but were not reaped.
int zombie_children() {
  int count = 0;
  const std::string parent = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    // Only names starting with a digit are processes.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = testing::read_file(fs::path("/proc") / entry->d_name / "stat");
    // A process name may itself hold ')' or spaces, so the fields are read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // "pid (name) S ppid ..."
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        std::to_string(ppid) == parent && state == 'Z')
      ++count;
  }
  ::closedir(proc);
  return count;
}

TEST_F(GameDir, StartsTheGameInTheGameDirectoryWithOurEnvironment) {
  const fs::path trace = base / "trace";
  // The script writes to TRACE.tmp and then moves it into place, so the wait below never sees a
  // half-written trace.
  testing::write_file(game() / "bin" / "game.exe",
                      "#!/bin/sh\npwd > \"$TRACE.tmp\"\necho \"$PELLMORA_TEST_MARK\" >> \"$TRACE.tmp\"\n"
                      "mv \"$TRACE.tmp\" \"$TRACE\"\n");
  ::chmod((game() / "bin" / "game.exe").c_str(), 0755);
  ::setenv("TRACE", trace.c_str(), 1);
  ::setenv("PELLMORA_TEST_MARK", "marked", 1);

  // The backslash name resolves to bin/game.exe inside the game directory.
  ASSERT_TRUE(spawn_game("bin\\game.exe"));
  // One ten-second deadline bounds both the wait for the trace and the wait for zombies.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(trace) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(trace));
  // The game runs in the game directory itself, not in bin, and inherits the variables set above;
  // canonical resolves any links in the temporary path.
  EXPECT_EQ(testing::read_file(trace), fs::canonical(game()).string() + "\nmarked\n");

  // The ended game is reaped without anyone waiting for it.
  while (zombie_children() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace pellmora
