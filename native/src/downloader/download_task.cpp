#include "downloader/download_task.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "downloader/extract_zip.hpp"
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

fs::path aside_path() { return base_dir() / "cache" / "game.old"; }

// The game a swap replaced, removed on a worker of its own: the player need
// not wait for a tree of thousands of files to go before hearing that the
// new one is in place. The tree lies at the staging path, which nothing
// takes for a game and which the next run clears before using it, so a
// process that ends half-way leaves nothing in the way. A run waits for a
// removal still going before it touches that path.
class OldGameRemoval {
 public:
  void start(fs::path tree) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    runtime::spawn([this, tree = std::move(tree)] {
      try {
        if (fault_at("removal") == "delay") std::this_thread::sleep_for(std::chrono::seconds(1));
        (void)os::remove_tree(tree);
      } catch (...) {
        // Out of memory, say: the next run clears what is left.
      }
      std::lock_guard lock(mutex_);
      --running_;
      done_.notify_all();
    });
  }

  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;
};

OldGameRemoval& old_game_removal() {
  // Never destroyed: a removal may still run while the process exits.
  static OldGameRemoval* removal = new OldGameRemoval();
  return *removal;
}

void emit_progress(const shell::AppHandle& app, const DownloadProgress& p) {
  app.emit("download-progress", json::to_value(p));
}

}  // namespace

void inject_install_fault(std::string step, std::string action) {
  std::lock_guard lock(fault_mutex);
  faults.insert_or_assign(std::move(step), std::move(action));
}

void recover_interrupted_install() {
  const fs::path game = base_dir() / "game";
  const fs::path aside = aside_path();
  std::error_code ec;
  if (!fs::exists(aside, ec)) return;
  if (!fs::exists(game, ec)) {
    // The swap stopped between moving the old game aside and moving the new
    // one in: the old one goes back.
    (void)::rename(aside.c_str(), game.c_str());
  } else {
    // Left for the next start if it cannot go now: the swap removes it again
    // before it needs the place.
    (void)os::remove_tree(aside);
  }
}

std::expected<void, std::string> swap_into_place(const fs::path& staging, const fs::path& game,
                                                 const fs::path& aside) {
  std::error_code ec;
  if (!fs::exists(game, ec)) return rename_path(staging, game, "rename");

  // One step: the two directories trade places; the old game ends up at the
  // staging path and is removed after.
  bool exchanged = false;
  const auto fault = fault_at("exchange");
  if (fault == "fail") return os_failure(EIO);
  if (fault != "unsupported") {
    if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, game.c_str(),
                  RENAME_EXCHANGE) == 0) {
      exchanged = true;
    } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return os_failure(errno);
    }
  }
  if (exchanged) {
    old_game_removal().start(staging);
    return {};
  }

  // Two steps where the file system cannot exchange: the old game moves
  // aside, the new one moves in, and a failure of the second step brings the
  // old one back. A process stopped in between is mended by
  // recover_interrupted_install at the next start.
  if (auto cleared = os::remove_tree(aside); !cleared) return cleared;
  if (auto moved = rename_path(game, aside, "aside-move"); !moved) return moved;
  (void)fault_at("aside");
  if (auto placed = rename_path(staging, game, "rename"); !placed) {
    (void)::rename(aside.c_str(), game.c_str());
    return placed;
  }
  // Off the aside path before it is removed on the side: there a game half
  // removed could be put back as the installed one.
  if (::rename(aside.c_str(), staging.c_str()) == 0) {
    old_game_removal().start(staging);
  } else {
    (void)os::remove_tree(aside);
  }
  return {};
}

runtime::Task<std::expected<void, std::string>> download_and_install(shell::AppHandle app,
                                                                     std::string archive_url,
                                                                     std::string expected_checksum,
                                                                     std::string version) {
  const fs::path base = base_dir();
  const fs::path cache = base / "cache";
  const fs::path game = base / "game";
  const fs::path archive = cache / "game.tmp.zip";
  std::error_code ec;
  fs::create_directories(cache, ec);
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
    fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
  old_game_removal().wait();
  if (fs::exists(staging, ec)) {
    if (auto removed = os::remove_tree(staging); !removed) co_return removed;
  }
  fs::create_directories(staging, ec);
  if (ec) co_return std::unexpected(os::error_text(ec.value()));
  if (auto unpacked = extract_zip(archive, staging); !unpacked) co_return unpacked;
  // Not flushed: the unpacked files beside it are not either, and a flush
  // here would wait for the disk to take all of them.
  if (auto stamped = os::write_file(staging / "version.txt", version); !stamped) co_return stamped;
  if (auto swapped = swap_into_place(staging, game, aside_path()); !swapped) co_return swapped;
  fs::remove(archive, ec);
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> download_task(shell::AppHandle app, std::string version, std::string archive_url,
                                  std::string expected_checksum, std::function<void()> before_closing_event) {
  std::expected<void, std::string> result;
  try {
    result = co_await download_and_install(app, std::move(archive_url), std::move(expected_checksum),
                                           std::move(version));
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
