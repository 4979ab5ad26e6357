// One install at a time on a folder: whatever writes the archive, the staging
// directory or the game holds this lock, in this process and in every other
// launcher started on the same folder.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os/file_lock.hpp"

namespace pellmora {

// What a run reports when another process holds the folder's lock.
inline constexpr std::string_view kInstallBusy =
    "Another launcher is installing the game in this folder";

class InstallLock {
 public:
  // Waits for a holder in this process (a run, the removal of the game it
  // replaced, the start-up clearing), then takes the lock file in `cache`
  // without waiting: a holder in another process means kInstallBusyError, and a
  // lock file that cannot be had is the errno of its open.
  [[nodiscard]] static std::expected<std::shared_ptr<const InstallLock>, int> acquire(
      const std::filesystem::path& cache);

  explicit InstallLock(os::FileLock file) : file_(std::move(file)) {}
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

 private:
  os::FileLock file_;
};

// The errno that acquire answers when another process holds the lock.
inline constexpr int kInstallBusyError = -1;

}  // namespace pellmora
