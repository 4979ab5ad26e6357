#include "downloader/install_lock.hpp"

#include <condition_variable>
#include <mutex>

namespace pellmora {

namespace {

// The flock alone would refuse this process's own second holder instead of
// letting it wait, so holders in this process queue here first.
std::mutex slot_mutex;
std::condition_variable slot_free;
bool slot_taken = false;

void release_slot() {
  {
    std::lock_guard lock(slot_mutex);
    slot_taken = false;
  }
  slot_free.notify_all();
}

}  // namespace

std::expected<std::shared_ptr<const InstallLock>, int> InstallLock::acquire(
    const std::filesystem::path& cache) {
  {
    std::unique_lock lock(slot_mutex);
    slot_free.wait(lock, [] { return !slot_taken; });
    slot_taken = true;
  }
  auto file = os::FileLock::try_lock(cache / "install.lock");
  if (!file || !*file) {
    release_slot();
    if (!file) return std::unexpected(file.error());
    return std::unexpected(kInstallBusyError);
  }
  try {
    return std::make_shared<const InstallLock>(std::move(**file));
  } catch (...) {
    release_slot();
    throw;
  }
}

InstallLock::~InstallLock() {
  // The file's lock goes first, with the descriptor, then the next holder in
  // this process may take it.
  { os::FileLock released = std::move(file_); }
  release_slot();
}

}  // namespace pellmora
