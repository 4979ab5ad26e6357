#include "platform/os/os.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace pellmora::os {

namespace fs = std::filesystem;

std::string error_text(int error_number) {
  char buf[256];
  const char* message = strerror_r(error_number, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

namespace {
std::mutex base_dir_mutex;
std::optional<fs::path> base_dir_override;
}  // namespace

void override_base_dir(fs::path dir) {
  std::lock_guard lock(base_dir_mutex);
  base_dir_override = std::move(dir);
}

fs::path base_dir() {
  {
    std::lock_guard lock(base_dir_mutex);
    if (base_dir_override) return *base_dir_override;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path() && exe.parent_path() != exe) return exe.parent_path();
  fs::path cwd = fs::current_path(ec);
  if (!ec) return cwd;
  return ".";
}

bool exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(error_text(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path,
                                                   std::string_view content) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text(errno));
  auto give_up = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error_text(err));
  };
  // mkstemp creates the file 0600; a settings or cache file is an ordinary one.
  if (::fchmod(fd, 0644) != 0) return give_up(errno);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(error_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(error_text(err));
  }
  return {};
}

std::expected<void, std::string> spawn_detached(const fs::path& program,
                                                const fs::path& working_dir) {
  // The program runs in another directory: give it a path that does not
  // depend on ours.
  std::error_code ec;
  const fs::path absolute = fs::absolute(program, ec);
  const std::string program_text = ec ? program.string() : absolute.string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(program_text.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(error_text(rc));

  // Reap the child when it ends; the launcher never looks at its status.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace pellmora::os
