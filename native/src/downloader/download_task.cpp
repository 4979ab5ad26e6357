#include "downloader/download_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "downloader/extract_zip.hpp"
#include "downloader/install_lock.hpp"
#include "downloader/verify_sha256.hpp"
#include "lib/game_directory.hpp"
#include "platform/http/http.hpp"
#include "platform/os/os.hpp"

namespace pellmora {

namespace fs = std::filesystem;

namespace {

std::mutex fault_mutex;
std::map<std::string, std::string, std::less<>> faults;

// The action injected at `step`, if any ("kill" never comes back).
std::optional<std::string> fault_at(std::string_view step) {
  std::lock_guard lock(fault_mutex);
  auto it = faults.find(step);
  if (it == faults.end()) return std::nullopt;
  if (it->second == "kill") std::_Exit(137);
  return it->second;
}

std::unexpected<std::string> os_failure(int error_number) {
  return std::unexpected(os::error_text(error_number));
}

std::expected<void, std::string> rename_path(const fs::path& from, const fs::path& to,
                                             std::string_view step) {
  if (auto fault = fault_at(step); fault == "fail") return os_failure(EIO);
  if (::rename(from.c_str(), to.c_str()) != 0) return os_failure(errno);
  return {};
}

bool present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

fs::path aside_path() { return base_dir() / "cache" / "game.old"; }

// Trees that could not be removed where they stood, and trees waiting to be
// removed without the lock, lie in the cache under names beginning so.
constexpr std::string_view kLeftoverPrefix = "leftover-";

// Moves `tree` out of the way, to a name of its own in `cache` that nothing
// but the clearing at start-up looks at.
std::expected<void, std::string> set_aside(const fs::path& tree, const fs::path& cache) {
  std::string reserved = (cache / (std::string(kLeftoverPrefix) + "XXXXXX")).string();
  if (::mkdtemp(reserved.data()) == nullptr) return os_failure(errno);
  // A directory may take the place of an empty one.
  if (::rename(tree.c_str(), reserved.c_str()) != 0) {
    const int err = errno;
    ::rmdir(reserved.c_str());
    return os_failure(err);
  }
  return {};
}

// Frees the place of `tree`: removed where it can be, else set aside whole
// so that a tree we cannot remove (a file of another user in it, say) never
// blocks the next run. Where neither works, the removal's error, which names
// what stayed.
std::expected<void, std::string> clear_place(const fs::path& tree, const fs::path& cache) {
  auto removed = os::remove_tree(tree);
  if (removed || !present(tree) || set_aside(tree, cache)) return {};
  return removed;
}

void remove_leftovers(const fs::path& cache) {
  std::error_code ec;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with(kLeftoverPrefix)) (void)os::remove_tree(it->path());
  }
}

// The game a swap replaced, removed on a worker of its own: the player need
// not wait for a tree of thousands of files to go before hearing that the
// new one is in place. The tree lies at the staging path, which nothing
// takes for a game, and the removal holds the install lock until it is
// done, so the next run waits for it before it touches that path; a process
// that ends half-way leaves it for the clearing at the next start.
void remove_replaced_game(fs::path tree, std::shared_ptr<const InstallLock> lock) {
  auto removal = [tree = std::move(tree), lock = std::move(lock)]() mutable {
    try {
      if (fault_at("removal") == "delay") std::this_thread::sleep_for(std::chrono::seconds(1));
      (void)os::remove_tree(tree);
    } catch (...) {
      // Out of memory, say: the next start clears what is left.
    }
    lock.reset();
  };
  if (fault_at("removal-start") == "delay") {
    // As a pool with every worker busy would: the task itself begins a
    // second late, and whatever it does counts only from then.
    runtime::spawn([removal = std::move(removal)]() mutable {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      removal();
    });
    return;
  }
  runtime::spawn(std::move(removal));
}

// Puts back an installation that an interrupted two-step swap left aside,
// and clears what it left behind. Only with the install lock held.
void recover_interrupted_install() {
  const fs::path game = base_dir() / "game";
  const fs::path aside = aside_path();
  if (!present(aside)) return;
  if (!present(game)) {
    // The swap stopped between moving the old game aside and moving the new
    // one in: the old one goes back.
    (void)::rename(aside.c_str(), game.c_str());
  } else {
    // The swap clears it again before it needs the place.
    (void)clear_place(aside, aside.parent_path());
  }
}

void emit_progress(const shell::AppHandle& app, const DownloadProgress& p) {
  app.emit("download-progress", json::to_value(p));
}

}  // namespace

void inject_install_fault(std::string step, std::string action) {
  std::lock_guard lock(fault_mutex);
  faults.insert_or_assign(std::move(step), std::move(action));
}

void tidy_install_folder() {
  const fs::path cache = base_dir() / "cache";
  if (!present(cache)) return;
  std::shared_ptr<const InstallLock> lock;
  if (present(aside_path())) {
    // Before the page can ask for the installed version. Another process
    // holding the lock is installing, and mends what it needs itself.
    auto acquired = InstallLock::acquire(cache);
    if (!acquired) return;
    lock = std::move(*acquired);
    recover_interrupted_install();
  }
  // The rest on the side, so that a leftover of any size never delays the
  // window: what a stopped run left at the staging path is set aside under
  // the lock, a rename, and removed after it is released, so a download
  // started meanwhile waits only for the rename.
  runtime::spawn([cache, lock = std::move(lock)]() mutable {
    try {
      if (!lock) {
        auto acquired = InstallLock::acquire(cache);
        if (!acquired) return;
        lock = std::move(*acquired);
      }
      const fs::path staging = cache / "extracted_tmp";
      if (present(staging)) (void)set_aside(staging, cache);
      lock.reset();
      if (fault_at("removal") == "delay") std::this_thread::sleep_for(std::chrono::seconds(1));
      remove_leftovers(cache);
    } catch (...) {
      // Out of memory, say: the next start tries again.
    }
  });
}

std::expected<bool, std::string> swap_into_place(const fs::path& staging, const fs::path& game,
                                                 const fs::path& aside) {
  if (!present(game)) {
    if (auto placed = rename_path(staging, game, "rename"); !placed) return std::unexpected(placed.error());
    return false;
  }

  // One step: the two directories trade places; the old game ends up at the
  // staging path.
  const auto fault = fault_at("exchange");
  if (fault == "fail") return os_failure(EIO);
  if (fault != "unsupported") {
    if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, game.c_str(),
                  RENAME_EXCHANGE) == 0) {
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return os_failure(errno);
  }

  // Two steps where the file system cannot exchange: the old game moves
  // aside, the new one moves in, and a failure of the second step brings the
  // old one back. A process stopped in between is mended by
  // recover_interrupted_install at the next start.
  if (auto cleared = clear_place(aside, aside.parent_path()); !cleared) {
    return std::unexpected(cleared.error());
  }
  if (auto moved = rename_path(game, aside, "aside-move"); !moved) return std::unexpected(moved.error());
  (void)fault_at("aside");
  if (auto placed = rename_path(staging, game, "rename"); !placed) {
    (void)::rename(aside.c_str(), game.c_str());
    return std::unexpected(placed.error());
  }
  // Off the aside path before it is removed: there a game half removed
  // could be put back as the installed one.
  if (::rename(aside.c_str(), staging.c_str()) == 0) return true;
  (void)clear_place(aside, aside.parent_path());
  return false;
}

runtime::Task<std::expected<void, std::string>> download_and_install(
    shell::AppHandle app, std::string archive_url, std::string expected_checksum,
    std::string version, std::shared_ptr<const InstallLock>& held) {
  const fs::path base = base_dir();
  const fs::path cache = base / "cache";
  const fs::path game = base / "game";
  const fs::path archive = cache / "game.tmp.zip";
  std::error_code created;
  fs::create_directories(cache, created);
  auto lock = InstallLock::acquire(cache);
  if (!lock) {
    if (lock.error() == kInstallBusyError) co_return std::unexpected(std::string(kInstallBusy));
    // A cache directory that could not be made is the cause to report, not
    // the missing lock file that follows from it.
    co_return os_failure(lock.error() == ENOENT && created ? created.value() : lock.error());
  }
  held = std::move(*lock);
  recover_interrupted_install();

  DownloadProgress progress;
  progress.status = "Downloading";
  int fd = -1;
  std::optional<std::string> open_error;
  std::optional<std::string> write_error;
  using Clock = std::chrono::steady_clock;
  std::uint64_t sample_bytes = 0;
  Clock::time_point sample_time;

  // Both handlers run on the network thread while this coroutine waits; it
  // reads what they leave only once the transfer has answered.
  auto on_head = [&](const http::Head& head) {
    progress.total = head.content_length.value_or(0);
    // Our own file: whatever stands at its name, a link among others, is
    // replaced by a new file, never written through.
    if (::unlink(archive.c_str()) == 0 || errno == ENOENT) {
      fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
      open_error = os::error_text(errno);
      return false;
    }
    progress.downloaded = 0;
    sample_bytes = 0;
    progress.speed = 0.0;
    sample_time = Clock::now();
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
    // Each chunk goes to the file in one system call where it can, before the
    // next one is awaited.
    std::size_t written = 0;
    while (written < chunk.size()) {
      const ssize_t n = ::write(fd, chunk.data() + written, chunk.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = os::error_text(errno);
        return std::unexpected(*write_error);
      }
      written += static_cast<std::size_t>(n);
    }
    progress.downloaded = std::min(progress.downloaded + chunk.size(), progress.total);
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - sample_time).count();
    if (elapsed >= 0.5) {
      progress.speed = static_cast<double>(progress.downloaded - sample_bytes) / elapsed;
      sample_bytes = progress.downloaded;
      sample_time = now;
    }
    if (progress.total != 0) {
      progress.progress = static_cast<float>(progress.downloaded) /
                          static_cast<float>(progress.total) * 100.0f;
      emit_progress(app, progress);
    }
    return {};
  };
  // Built before the co_await: g++ 12 destroys twice an aggregate built in
  // braces inside one.
  http::Request request{std::move(archive_url), {}};
  auto transfer = co_await http::get(std::move(request), on_head, on_chunk);
  if (fd >= 0) ::close(fd);
  if (open_error) co_return std::unexpected(*open_error);
  // A failed write is the file system's failure, in the system's own words.
  if (write_error) co_return std::unexpected(*write_error);
  if (!transfer) co_return std::unexpected(transfer.error());

  emit_progress(app, {100.0f, "Verifying", progress.total, progress.total, 0.0});
  auto check = verify_sha256(archive, expected_checksum);
  if (!check) co_return std::unexpected(check.error());
  if (*check == ChecksumMatch::Mismatch) co_return std::unexpected(std::string(kChecksumMismatch));
  emit_progress(app, {100.0f, "Installing", progress.total, progress.total, 0.0});

  const fs::path staging = cache / "extracted_tmp";
  if (auto cleared = clear_place(staging, cache); !cleared) co_return cleared;
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) co_return std::unexpected(os::error_text(ec.value()));
  if (auto unpacked = extract_zip(archive, staging); !unpacked) co_return unpacked;
  if (auto stamped = os::write_file(staging / "version.txt", version); !stamped) co_return stamped;
  // The new tree is on the disk before it takes the old one's place, and the
  // exchange before the old one goes: a power cut at any moment leaves one
  // whole game, never names with nothing written behind them.
  if (auto synced = os::sync_file_system(staging); !synced) co_return synced;
  auto swapped = swap_into_place(staging, game, aside_path());
  if (!swapped) co_return std::unexpected(swapped.error());
  for (const fs::path& dir : {base, cache}) {
    if (auto synced = os::sync_directory(dir); !synced) co_return synced;
  }
  if (*swapped) remove_replaced_game(staging, held);
  fs::remove(archive, ec);
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> download_task(shell::AppHandle app, std::string version, std::string archive_url,
                                  std::string expected_checksum, std::function<void()> before_closing_event) {
  // Held from the run's first step to its closing event, and by the removal
  // of the game it replaced until that is over.
  std::shared_ptr<const InstallLock> lock;
  std::expected<void, std::string> result;
  try {
    result = co_await download_and_install(app, std::move(archive_url), std::move(expected_checksum),
                                           std::move(version), lock);
  } catch (const std::exception& e) {
    // Out of memory, say: still a closing event, and the next run may start.
    result = std::unexpected(std::string(e.what()));
  }
  if (before_closing_event) before_closing_event();
  if (result) {
    app.emit("download-complete", json::Value());
  } else {
    app.emit("download-error", json::Value(result.error()));
  }
}

}  // namespace pellmora
