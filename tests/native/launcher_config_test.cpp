// The settings record, its file "config.json" and its reading from a command
// argument.
#include "lib/launcher_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pellmora {
namespace {

using testing::ScopedWorkingDir;
using testing::TempDir;

// load_config and write_config_file work on "config.json" with no directory given. Each test
// therefore runs with a fresh temporary directory as its working directory.
class ConfigFile : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedWorkingDir cwd{dir.path()};
};

// Any fault gives the full defaults, never a partial record. That covers a second value after the
// first, a missing field, a miscased variant, a repeated key, a wrong type, the wrong positional
// count, bytes before the opening brace, an invalid byte, a bare string, or an empty file. Unknown
// keys and trailing white space are accepted.
TEST_F(ConfigFile, LoadsWhatIsValidAndDefaultsOtherwise) {
  const LauncherConfig vi_exit{"vi", CloseBehavior::Exit, true};
  // The defaults are language "en", MinimizeToTray and false, as the written file below shows.
  const LauncherConfig defaults{};
  const std::vector<std::pair<std::string, LauncherConfig>> cases = {
      {R"({"language":"vi","close_behavior":"Exit","launch_at_startup":true})", vi_exit},
      {"{\"language\":\"vi\",\"close_behavior\":\"Exit\",\"launch_at_startup\":true}\n  \r\n\t", vi_exit},
      {R"({"language":"vi","close_behavior":"Exit","launch_at_startup":true}{})", defaults},
      {R"({"language":"vi","close_behavior":"Exit"})", defaults},
      {R"({"language":"vi","close_behavior":"exit","launch_at_startup":true})", defaults},
      {R"({"language":"vi","language":"en","close_behavior":"Exit","launch_at_startup":true})", defaults},
      {R"({"language":"vi","close_behavior":"Exit","launch_at_startup":"yes"})", defaults},
      {R"(["zh","MinimizeToTray",false])", {"zh", CloseBehavior::MinimizeToTray, false}},
      {R"(["zh","MinimizeToTray"])", defaults},
      {R"(["zh","MinimizeToTray",false,1])", defaults},
      {R"({"language":"en","close_behavior":{"Exit":null},"launch_at_startup":false})",
       {"en", CloseBehavior::Exit, false}},
      {R"({"language":"fr","close_behavior":"Exit","launch_at_startup":false,"extra":[1]})",
       {"fr", CloseBehavior::Exit, false}},
      {"\xEF\xBB\xBF{\"language\":\"vi\",\"close_behavior\":\"Exit\",\"launch_at_startup\":true}", defaults},
      {"{\"language\":\"\xff\",\"close_behavior\":\"Exit\",\"launch_at_startup\":true}", defaults},
      {"\"en\"", defaults},
      {"", defaults},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    testing::write_file(dir / "config.json", content);
    EXPECT_EQ(load_config(), expected);
  }
}

TEST_F(ConfigFile, MissingOrUnreadableGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_config(), LauncherConfig{});
  // Reading never creates the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
  // A directory at the file's path cannot be read as a file, and still yields defaults.
  std::filesystem::create_directory(dir / "config.json");
  EXPECT_EQ(load_config(), LauncherConfig{});
}

TEST_F(ConfigFile, WritesFiveLinesAndReadsThemBack) {
  write_config_file(LauncherConfig{});
  // Written in indented form, five lines, with no newline after the closing brace.
  EXPECT_EQ(testing::read_file(dir / "config.json"),
            "{\n  \"language\": \"en\",\n  \"close_behavior\": \"MinimizeToTray\",\n"
            "  \"launch_at_startup\": false\n}");
  const LauncherConfig fr{"fr", CloseBehavior::Exit, true};
  write_config_file(fr);
  EXPECT_EQ(load_config(), fr);
  EXPECT_EQ(json::to_compact(fr), R"({"language":"fr","close_behavior":"Exit","launch_at_startup":true})");
}

TEST_F(ConfigFile, FailedWriteKeepsTheOldFileWhole) {
  // Where the replacement cannot even be made (a directory stands in the
  // file's place), nothing changes and no temporary file is left behind.
  std::filesystem::create_directory(dir / "config.json");
  // The "keep" file shows that the directory in the way was neither removed nor replaced.
  testing::write_file(dir / "config.json" / "keep", "x");
  write_config_file(LauncherConfig{});
  EXPECT_EQ(testing::read_file(dir / "config.json" / "keep"), "x");
  // Only "config.json" may remain in the directory, so any temporary file made for the write must
  // be gone.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "config.json");
  // A full disk: local_files_test.
}

// The argument path reports errors instead of falling back to defaults, and without a position.
// With two variants, the message uses "or" instead of "one of". Unknown keys such as "extra" are
// accepted.
TEST(ConfigArgument, ReaderMessagesForABadRecord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"language":"en","close_behavior":"exit","launch_at_startup":false})",
       "unknown variant `exit`, expected `MinimizeToTray` or `Exit`"},
      {R"({"language":"en","launch_at_startup":false})", "missing field `close_behavior`"},
      {R"({})", "missing field `language`"},
      {R"({"language":5,"close_behavior":"Exit","launch_at_startup":false})",
       "invalid type: integer `5`, expected a string"},
      {R"({"language":"en","close_behavior":"Exit","launch_at_startup":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"("en")", "invalid type: string \"en\", expected struct LauncherConfig"},
      {R"(["en","Exit"])", "invalid length 2, expected struct LauncherConfig with 3 elements"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    auto r = json::from_value<LauncherConfig>(*json::parse(input));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
  }
  auto ok = json::from_value<LauncherConfig>(
      *json::parse(R"({"language":"fr","close_behavior":"Exit","launch_at_startup":true,"extra":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (LauncherConfig{"fr", CloseBehavior::Exit, true}));
}

}  // namespace
}  // namespace pellmora
