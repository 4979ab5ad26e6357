// One launcher per folder: the claim, the hand-over to the folder's holder,
// the holder that does not answer, and what the holder answers to whom.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "lib/single_instance.hpp"
#include "platform/os/file_lock.hpp"
#include "platform/os/local_socket.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace pellmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr InstanceTimeouts kShort{300ms, 2s};

// Every entry below `dir` with its kind, size and modification time.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    entries[entry.path().lexically_relative(dir).string()] =
        std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return entries;
}

bool holds(const FolderClaim& claim) {
  return std::holds_alternative<std::unique_ptr<FolderInstance>>(claim);
}

// What the holder of the socket `name` answers to `request`: its line,
// "dropped" where it closes the connection without one (before or after the
// request went out), else the errno that ended the wait.
std::string answer_to(const std::string& name, std::string_view request) {
  auto connection = os::LocalConnection::connect(name);
  if (!connection) return "connect: errno " + std::to_string(connection.error());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto sent = connection->send(request, deadline);
  auto line = sent ? connection->read_line(64, deadline) : std::unexpected(sent.error());
  if (line) return *line;
  if (line.error() == ECONNRESET || line.error() == EPIPE) return "dropped";
  return "errno " + std::to_string(line.error());
}

TEST(SingleInstance, ShowRequests) {
  const std::string long_token(400, 'x');
  struct Case {
    std::string line;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"show\n", ""},
      {"show id-1_TIME42\n", "id-1_TIME42"},
      {"show " + long_token + "\n", long_token},
      {"show " + long_token + "x\n", std::nullopt},
      {"show", std::nullopt},
      {"show \n", std::nullopt},
      {"show a b\n", std::nullopt},
      {"show\ttab\n", std::nullopt},
      {"show caf\xc3\xa9\n", std::nullopt},
      {"showing\n", std::nullopt},
      {"Show\n", std::nullopt},
      {"hide\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read_show_request(c.line), c.token);
    if (c.token) EXPECT_EQ(show_request(*c.token), c.line);
  }
}

TEST(SingleInstance, NamesFitTheAbstractNamespaceAndFollowTheCanonicalFolder) {
  TempDir dir;
  fs::path deep = dir.path();
  for (int i = 0; i < 40; ++i) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  fs::create_directory_symlink(dir.path(), dir / "link");
  const std::string name = instance_socket_name(dir.path());
  EXPECT_LE(instance_socket_name(deep).size(), os::kLocalNameLimit);
  EXPECT_NE(instance_socket_name(deep), name);
  EXPECT_EQ(instance_socket_name(dir / "link"), name);
  EXPECT_EQ(instance_socket_name(dir / "link" / std::string(60, 'd') / ".." / "."), name);
}

TEST(SingleInstance, ALaterStartHandsOverAndTouchesNothing) {
  TempDir dir;
  FolderClaim first = claim_folder(dir.path(), "");
  ASSERT_TRUE(holds(first));
  EXPECT_TRUE(fs::is_regular_file(dir / "cache" / "instance.lock"));
  const auto before = tree(dir.path());
  // Held once more, in this process: another open of the lock file is
  // refused like another process's would be.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_folder(dir.path(), "id_TIME1")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(tree(dir.path()), before);

  // Gone with its holder, as with a crash: the next start holds the folder.
  first = HandedOver{};
  EXPECT_TRUE(holds(claim_folder(dir.path(), "")));
}

TEST(SingleInstance, FoldersAreClaimedApart) {
  TempDir one, two;
  FolderClaim first = claim_folder(one.path(), "");
  ASSERT_TRUE(holds(first));
  EXPECT_TRUE(holds(claim_folder(two.path(), "")));
}

TEST(SingleInstance, AHolderThatDoesNotAnswer) {
  TempDir dir;
  fs::create_directory(dir / "cache");
  struct Case {
    const char* holder;
    std::function<std::optional<os::LocalListener>()> listen;
  };
  const Case cases[] = {
      // The lock held with nobody listening: a holder stuck before it
      // listens, or another program.
      {"nobody listens", [] { return std::nullopt; }},
      // Listening, but never reading: a holder that hangs.
      {"nobody reads",
       [&] {
         return std::optional(
             std::move(*os::LocalListener::listen(instance_socket_name(dir.path()))));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    auto lock = os::FileLock::try_lock(dir / "cache" / "instance.lock");
    ASSERT_TRUE(lock && *lock);
    auto listener = c.listen();
    const auto started = std::chrono::steady_clock::now();
    FolderClaim claim = claim_folder(dir.path(), "", kShort);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(std::holds_alternative<NoAnswer>(claim));
    EXPECT_NE(std::get<NoAnswer>(claim).message.find(dir.path().string()), std::string::npos);
    EXPECT_GE(waited, kShort.listener);
    EXPECT_LT(waited, kShort.answer + 2s);
  }
}

TEST(SingleInstance, AHolderOnItsWayOutLeavesTheFolderToTheNextStart) {
  TempDir dir;
  fs::create_directory(dir / "cache");
  auto lock = os::FileLock::try_lock(dir / "cache" / "instance.lock");
  ASSERT_TRUE(lock && *lock);
  std::optional<os::FileLock> held(std::move(**lock));
  std::thread leaving([&] {
    std::this_thread::sleep_for(100ms);
    held.reset();
  });
  EXPECT_TRUE(holds(claim_folder(dir.path(), "", kShort)));
  leaving.join();
}

TEST(SingleInstance, WhereNoLockCanBeHadTheNameIsTheClaim) {
  TempDir dir;
  testing::write_file(dir / "cache", "not a folder");
  const auto before = tree(dir.path());
  FolderClaim first = claim_folder(dir.path(), "");
  ASSERT_TRUE(holds(first));
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_folder(dir.path(), "", kShort)));
  EXPECT_EQ(tree(dir.path()), before);
}

TEST(SingleInstance, OnlyTheSameUserAndOnlyTheRequestAreAnswered) {
  TempDir dir;
  FolderClaim first = claim_folder(dir.path(), "");
  ASSERT_TRUE(holds(first));
  const std::string name = instance_socket_name(dir.path());
  const std::string dropped = "dropped";
  const std::pair<std::string, std::string> cases[] = {
      {"show\n", "ok\n"},
      {"show token_TIME5\n", "ok\n"},
      {"show\nshow\n", "ok\n"},
      {"hello\n", dropped},
      {"show two words\n", dropped},
      {"show", dropped},  // no line end comes: dropped after a while
      {std::string(600, 's'), dropped},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    EXPECT_EQ(answer_to(name, request), expected);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  // Another user may connect to the name (it has no permissions), and is
  // dropped unanswered.
  EXPECT_EQ(testing::as_unprivileged([&] { return answer_to(name, "show\n") == dropped ? 0 : 1; }),
            0);
}

}  // namespace
}  // namespace pellmora
