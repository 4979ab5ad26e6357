#include "lib/single_instance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "lib/commands.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/os/os.hpp"

namespace pellmora {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The folder is held two ways, each dropped by the kernel when its holder ends
// however it ends, so a crash never keeps the next start out:
// - an flock on "cache/instance.lock", which excludes every process on the
//   machine, whoever it runs as (the install's own lock, "cache/install.lock",
//   is another matter: it is held only while an install runs);
// - a listening socket in the abstract namespace, named after the folder's
//   canonical path, where a later start finds the holder. The abstract
//   namespace rather than a socket file in the folder: a folder may be read
//   only (the packaged launcher in /usr/bin), and sun_path holds 107 bytes
//   where a path may hold 4095. It has no file permissions, so each side
//   checks the other's user (SO_PEERCRED); and it belongs to the network
//   namespace, so a start in another one (a sandbox without the network)
//   finds the lock held and nobody listening.
// Where the lock file cannot be had (a folder we may not write), the socket's
// name alone is the claim: binding it is just as exclusive.

namespace {

constexpr std::string_view kShowVerb = "show";
constexpr std::string_view kAnswer = "ok\n";
// Far above any startup id or activation token a desktop makes.
constexpr std::size_t kTokenLimit = 400;
// A peer that connects and says nothing holds up the next one no longer.
constexpr auto kRequestWait = std::chrono::seconds(2);

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > kTokenLimit) return false;
  for (const char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

}  // namespace

std::string show_request(std::string_view token) {
  std::string request(kShowVerb);
  if (!token.empty()) {
    request += ' ';
    request += token;
  }
  request += '\n';
  return request;
}

std::optional<std::string> read_show_request(std::string_view line) {
  if (!line.starts_with(kShowVerb) || !line.ends_with('\n')) return std::nullopt;
  line.remove_prefix(kShowVerb.size());
  line.remove_suffix(1);
  if (line.empty()) return std::string();
  if (line.front() != ' ') return std::nullopt;
  line.remove_prefix(1);
  if (!valid_token(line)) return std::nullopt;
  return std::string(line);
}

std::string startup_token_from_environment() {
  for (const char* variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(variable);
    if (value && valid_token(value)) return value;
  }
  return {};
}

std::string instance_socket_name(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) canonical = fs::absolute(folder, ec).lexically_normal();
  const std::string& text = canonical.native();
  crypto::Sha256 digest;
  digest.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return "pellmora-launcher/" + std::to_string(::geteuid()) + "/" + crypto::to_hex(digest.finish());
}

// ---- the first launcher ----

struct FolderInstance::State {
  State(std::optional<os::FileLock> lock, std::optional<os::LocalListener> listener)
      : lock(std::move(lock)), listener(std::move(listener)) {}

  std::optional<os::FileLock> lock;
  std::optional<os::LocalListener> listener;
  int wake_read = -1;
  int wake_write = -1;
  std::thread thread;
  std::mutex mutex;
  std::optional<shell::AppHandle> app;  // under mutex

  void answer(os::LocalConnection connection);
};

void FolderInstance::State::answer(os::LocalConnection connection) {
  auto peer = connection.peer_uid();
  if (!peer || *peer != ::geteuid()) return;
  auto line = connection.read_line(kShowRequestLimit, Clock::now() + kRequestWait);
  if (!line) return;
  auto token = read_show_request(*line);
  if (!token) return;
  std::optional<shell::AppHandle> served;
  {
    std::lock_guard lock(mutex);
    served = app;
  }
  if (!served) {
    (void)connection.send(kAnswer, Clock::now());
    return;
  }
  // Answered from the main loop after the window's work, which waits in the
  // same queue: a launcher whose loop has ended (it is exiting) never answers,
  // and the later start then finds the folder free.
  auto held = std::make_shared<os::LocalConnection>(std::move(connection));
  served->run_on_main_thread([app = *served, token = std::move(*token), held] {
    if (auto window = main_window(app)) {
      (void)window->show();
      (void)window->set_focus(token);
    }
    app.run_on_main_thread([held] { (void)held->send(kAnswer, Clock::now()); });
  });
}

FolderInstance::FolderInstance(std::optional<os::FileLock> lock,
                               std::optional<os::LocalListener> listener)
    : state_(std::make_unique<State>(std::move(lock), std::move(listener))) {
  if (!state_->listener) return;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "the launcher cannot answer later starts: %s\n",
                 os::error_text(errno).c_str());
    return;
  }
  state_->wake_read = wake[0];
  state_->wake_write = wake[1];
  try {
    state_->thread = std::thread([state = state_.get()] {
      for (;;) {
        auto connection = state->listener->accept(state->wake_read);
        if (!connection) {
          if (connection.error() != ECANCELED)
            std::fprintf(stderr, "the launcher stops answering later starts: %s\n",
                         os::error_text(connection.error()).c_str());
          return;
        }
        try {
          state->answer(std::move(*connection));
        } catch (...) {
          // Out of memory, say: that request goes unanswered, the next may not.
        }
      }
    });
  } catch (const std::system_error& error) {
    // The folder stays ours; a later start waits in vain and says so.
    std::fprintf(stderr, "the launcher cannot answer later starts: %s\n", error.what());
  }
}

FolderInstance::~FolderInstance() {
  if (state_->thread.joinable()) {
    const char stop = 0;
    while (::write(state_->wake_write, &stop, 1) < 0 && errno == EINTR) {
    }
    state_->thread.join();
  }
  if (state_->wake_read >= 0) ::close(state_->wake_read);
  if (state_->wake_write >= 0) ::close(state_->wake_write);
}

void FolderInstance::serve(const shell::AppHandle& app) {
  std::lock_guard lock(state_->mutex);
  state_->app = app;
}

// ---- a later start ----

namespace {

// The lock on "cache/instance.lock" in `folder`: nothing where another process
// holds it, an errno where the file cannot be had. A later start finds the
// folder and the file in place, so it changes nothing there.
std::expected<std::optional<os::FileLock>, int> lock_folder(const fs::path& folder) {
  const fs::path cache = folder / "cache";
  if (::mkdir(cache.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
  return os::FileLock::try_lock(cache / "instance.lock");
}

enum class Asked { Shown, NobodyListens, Refused, TimedOut };

Asked ask_to_show(const std::string& name, std::string_view token, os::Deadline deadline) {
  auto connection = os::LocalConnection::connect(name);
  if (!connection) return Asked::NobodyListens;
  // Another user's socket under our name is no launcher of ours, and not one
  // to hand our token to.
  auto peer = connection->peer_uid();
  if (!peer || *peer != ::geteuid()) return Asked::Refused;
  if (auto sent = connection->send(show_request(token), deadline); !sent)
    return sent.error() == ETIMEDOUT ? Asked::TimedOut : Asked::Refused;
  auto answer = connection->read_line(kAnswer.size(), deadline);
  if (answer && *answer == kAnswer) return Asked::Shown;
  if (!answer && answer.error() == ETIMEDOUT) return Asked::TimedOut;
  return Asked::Refused;
}

}  // namespace

FolderClaim claim_folder(const fs::path& folder, std::string_view token,
                         InstanceTimeouts timeouts) {
  const auto start = Clock::now();
  const std::string name = instance_socket_name(folder);
  // A holder that does not answer may be on its way out: the lock is looked
  // at once more before we give up.
  bool last_look = false;
  for (;;) {
    auto lock = lock_folder(folder);
    if (!lock || *lock) {
      std::optional<os::FileLock> held;
      if (lock) held.emplace(std::move(**lock));
      auto listener = os::LocalListener::listen(name);
      if (listener) return std::make_unique<FolderInstance>(std::move(held), std::move(*listener));
      if (held || listener.error() != EADDRINUSE) {
        // The folder is ours all the same; only a later start will not find
        // us, and it ends with the message below instead of a second window.
        std::fprintf(stderr, "the launcher cannot listen for later starts on %s: %s\n",
                     folder.c_str(), os::error_text(listener.error()).c_str());
        return std::make_unique<FolderInstance>(std::move(held), std::nullopt);
      }
      // No lock to be had here: the name is the claim, and someone has it.
    }
    if (last_look) break;
    switch (ask_to_show(name, token, start + timeouts.answer)) {
      case Asked::Shown:
        return HandedOver{};
      case Asked::TimedOut:
        last_look = true;
        continue;
      case Asked::NobodyListens:
      case Asked::Refused:
        last_look = Clock::now() - start >= timeouts.listener;
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Never a second window instead: a holder that does not answer is alive
  // (the kernel drops the lock of one that ended), only hung or stopped, and
  // may yet go on with the same files.
  return NoAnswer{"Another launcher holds " + folder.string() +
                  " but does not answer; not starting a second one there"};
}

}  // namespace pellmora
