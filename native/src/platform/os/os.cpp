#include "platform/os/os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/text/text.hpp"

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

std::expected<std::string, std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(error_text(errno));
  auto fail = [fd](int err) -> std::expected<std::string, std::string> {
    ::close(fd);
    return std::unexpected(error_text(err));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(EFBIG);
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    // A file that grows while we read it is held to the same bound.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return fail(EFBIG);
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

namespace {

// Where a write to `path` lands: the end of its chain of symbolic links.
fs::path link_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

std::expected<void, std::string> write_all(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// The plain way: truncate and write, and with `durable` wait for the disk
// to have it. A failure part-way leaves a partial file.
std::expected<void, std::string> write_truncating(const fs::path& path, std::string_view content,
                                                  bool durable) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(error_text(errno));
  auto written = write_all(fd, content);
  if (written && durable && ::fsync(fd) != 0) written = std::unexpected(error_text(errno));
  if (::close(fd) != 0 && errno != EINTR && written) written = std::unexpected(error_text(errno));
  return written;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& given, std::string_view content,
                                                   Links links) {
  const bool through = links == Links::WriteThrough;
  const fs::path path = through ? link_target(given) : given;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    // Where no temporary file can be made beside it.
    if (through && (errno == EACCES || errno == EPERM)) return write_truncating(path, content, true);
    return std::unexpected(error_text(errno));
  }
  auto give_up = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error_text(err));
  };
  // mkstemp creates the file 0600: the replacement keeps the old file's mode,
  // and a new settings or cache file is an ordinary one.
  struct stat old;
  const bool kept = through ? ::stat(path.c_str(), &old) == 0
                            : ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t mode = kept ? (old.st_mode & 07777) : 0644;
  if (::fchmod(fd, mode) != 0) return give_up(errno);
  if (auto written = write_all(fd, content); !written) {
    ::close(fd);
    ::unlink(temp.c_str());
    return written;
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

std::expected<void, std::string> write_file(const fs::path& path, std::string_view content) {
  return write_truncating(path, content, false);
}

namespace {

// Opens `path` read-only to have a descriptor to sync through, runs `sync`
// on it and closes it.
std::expected<void, std::string> sync_through(const fs::path& path, int flags, int (*sync)(int)) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(error_text(errno));
  std::expected<void, std::string> synced;
  if (sync(fd) != 0) synced = std::unexpected(error_text(errno));
  ::close(fd);
  return synced;
}

}  // namespace

std::expected<void, std::string> sync_file_system(const fs::path& path) {
  return sync_through(path, 0, &::syncfs);
}

std::expected<void, std::string> sync_directory(const fs::path& path) {
  return sync_through(path, O_DIRECTORY, &::fsync);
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
  // The game gets its three standard streams and nothing else of ours: no
  // socket of a running download, no file the window has open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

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

namespace {

// One directory on the way down: the stream is open only for the levels
// nearest the bottom, the identity lets a level reopened through ".." be
// checked, and the name is what removes it from its parent. What could not
// go is remembered by name, so that a rescan after a reopen passes it by
// instead of failing on it again, and again.
struct Level {
  DIR* stream = nullptr;
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  std::vector<std::string> failed;
};

// Levels above the deepest ones keep no descriptor; reopening them through
// ".." costs one rescan of what is left in them.
constexpr std::size_t kOpenLevels = 8;

// The path of `name` below the first `depth` levels, the first of which is
// named by the path the caller gave. Spelled out only for an error, so the
// walk itself carries no path per entry.
std::string path_below(const std::vector<Level>& levels, std::size_t depth, std::string_view name) {
  std::string path;
  const auto append = [&path](std::string_view part) {
    if (part.empty()) return;
    if (!path.empty() && path.back() != '/') path += '/';
    path += part;
  };
  for (std::size_t i = 0; i < depth; ++i) append(levels[i].name);
  append(name);
  return path;
}

std::string failure_at(int error_number, std::string_view path) {
  return error_text(error_number) + ": " + text::quoted(path);
}

int open_directory(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Takes ownership of `fd` in every case. A directory of the tree that its
// owner may not read, write or search could not be emptied: `make_ours`
// gives the owner all three. Where that is refused, emptying goes on anyway
// and what then cannot go fails on its own.
std::expected<Level, int> make_level(int fd, std::string name, bool make_ours) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  if (make_ours && (st.st_mode & S_IRWXU) != S_IRWXU) {
    (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return Level{stream, st.st_dev, st.st_ino, std::move(name), {}};
}

// Opens `name` in `parent` as a level of the tree. One that cannot even be
// opened (mode 0000, say) is given to its owner through the parent and
// opened again; on failure the error is the first open's.
std::expected<Level, int> open_level(int parent, const char* name) {
  int fd = open_directory(parent, name);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (err != EACCES || ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
      return std::unexpected(err);
    }
    fd = open_directory(parent, name);
    if (fd < 0) return std::unexpected(errno);
  }
  return make_level(fd, name, true);
}

void close_levels(std::vector<Level>& levels) {
  for (Level& level : levels) {
    if (level.stream != nullptr) ::closedir(level.stream);
    level.stream = nullptr;
  }
}

std::mutex reopening_mutex;
std::function<void()> before_reopening;

void run_before_reopening() {
  std::function<void()> step;
  {
    std::lock_guard lock(reopening_mutex);
    step = before_reopening;
  }
  if (step) step();
}

// The parent of the deepest level, reopened from it where its stream was
// closed. Its identity must be the one seen on the way down: a tree moved
// while it is removed must not lead the removal elsewhere. Nothing is
// changed in a directory before that is known.
std::expected<void, std::string> reopen_parent(std::vector<Level>& levels) {
  Level& child = levels.back();
  Level& parent = levels[levels.size() - 2];
  if (parent.stream != nullptr) return {};
  const std::size_t depth = levels.size() - 1;
  run_before_reopening();
  const int fd = open_directory(::dirfd(child.stream), "..");
  if (fd < 0) return std::unexpected(failure_at(errno, path_below(levels, depth, "")));
  auto reopened = make_level(fd, parent.name, false);
  if (!reopened)
    return std::unexpected(failure_at(reopened.error(), path_below(levels, depth, "")));
  if (reopened->device != parent.device || reopened->inode != parent.inode) {
    ::closedir(reopened->stream);
    return std::unexpected(failure_at(ESTALE, path_below(levels, depth, "")));
  }
  parent.stream = reopened->stream;
  return {};
}

// Empties the directory open as the only level, depth first, without
// recursion and with at most kOpenLevels + 1 descriptors. An entry that
// cannot go is left and the rest still goes; the first failure is kept in
// `failure`. A directory left because something below it stayed is left in
// its parent too, without a second error. Only a parent that cannot be
// reopened stops the walk.
void empty_directory(std::vector<Level>& levels, std::optional<std::string>& failure) {
  const auto fail = [&](int error_number, std::size_t depth, std::string_view name) {
    if (!failure) failure = failure_at(error_number, path_below(levels, depth, name));
  };
  while (true) {
    Level& level = levels.back();
    const int fd = ::dirfd(level.stream);
    errno = 0;
    const dirent* entry = ::readdir(level.stream);
    if (entry == nullptr) {
      // A directory that cannot be read to its end is left as it is.
      const bool emptied = errno == 0 && level.failed.empty();
      if (errno != 0) fail(errno, levels.size(), "");
      if (levels.size() == 1) return;
      if (auto reopened = reopen_parent(levels); !reopened) {
        if (!failure) failure = std::move(reopened.error());
        return;
      }
      std::string name = std::move(level.name);
      ::closedir(level.stream);
      levels.pop_back();
      Level& parent = levels.back();
      if (emptied) {
        if (::unlinkat(::dirfd(parent.stream), name.c_str(), AT_REMOVEDIR) == 0 ||
            errno == ENOENT) {
          continue;
        }
        fail(errno, levels.size(), name);
      }
      parent.failed.push_back(std::move(name));
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (std::ranges::find(level.failed, name) != level.failed.end()) continue;
    const auto leave = [&](int error_number) {
      fail(error_number, levels.size(), name);
      level.failed.emplace_back(name);
    };
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) leave(errno);
        continue;
      }
      directory = S_ISDIR(st.st_mode);
    }
    if (!directory) {
      if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) leave(errno);
      continue;
    }
    auto next = open_level(fd, entry->d_name);
    if (!next) {
      // One that cannot be opened may still be empty, and go as it is.
      if (::unlinkat(fd, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) leave(next.error());
      continue;
    }
    levels.push_back(std::move(*next));
    if (levels.size() > kOpenLevels) {
      Level& far = levels[levels.size() - 1 - kOpenLevels];
      if (far.stream != nullptr) {
        ::closedir(far.stream);
        far.stream = nullptr;
      }
    }
  }
}

}  // namespace

void override_before_reopening_a_parent(std::function<void()> step) {
  std::lock_guard lock(reopening_mutex);
  before_reopening = std::move(step);
}

std::expected<void, std::string> remove_tree(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(failure_at(errno, path.native()));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(failure_at(errno, path.native()));
    }
    return {};
  }
  auto root = open_level(AT_FDCWD, path.c_str());
  if (!root) return std::unexpected(failure_at(root.error(), path.native()));
  std::vector<Level> levels;
  levels.push_back(std::move(*root));
  std::optional<std::string> failure;
  empty_directory(levels, failure);
  close_levels(levels);
  if (failure) return std::unexpected(std::move(*failure));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(failure_at(errno, path.native()));
  }
  return {};
}

}  // namespace pellmora::os
