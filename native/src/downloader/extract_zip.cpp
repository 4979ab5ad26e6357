// The unpacking loop: each entry's name checked, then a directory made or a
// file created, and the entry's content streamed into it on one of a few
// decoding threads.
#include "downloader/extract_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os/os.hpp"
#include "platform/zip/zip.hpp"

namespace pellmora {
namespace {

namespace fs = std::filesystem;
using Status = std::expected<void, std::string>;

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the parent of the first `end` bytes of `path` ends; 0 when it has none.
std::size_t parent_end(const std::string& path, std::size_t end) {
  while (end > 1 && path[end - 1] == '/') --end;
  const auto slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return 0;
  if (slash == 0) return 1;
  end = slash;
  while (end > 1 && path[end - 1] == '/') --end;
  return end;
}

// What the unpacking has made, in order, so that work done ahead of a failure
// can be taken back (see Unpacking).
struct Made {
  std::size_t entry;
  std::string path;
  bool directory;
};
using MadeLog = std::vector<Made>;

// std::filesystem::create_directories gives up with ENAMETOOLONG on paths a
// thousand levels deep, far below the system's limit, where mkdir does not.
// Up to the deepest ancestor that exists, then down again making each level.
// Each directory made is logged for `entry`.
Status make_directories(const fs::path& path, std::size_t entry, MadeLog& made) {
  const std::string& text = path.native();
  std::vector<std::size_t> missing;
  for (std::size_t end = text.size();;) {
    const std::string prefix = text.substr(0, end);
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      made.push_back({entry, prefix, true});
      break;
    }
    const int err = errno;
    if (err == EEXIST && is_directory(prefix)) break;
    if (err != ENOENT) return std::unexpected(os::error_text(err));
    missing.push_back(end);
    end = parent_end(text, end);
    if (end == 0) return std::unexpected(os::error_text(err));
  }
  for (auto end = missing.rbegin(); end != missing.rend(); ++end) {
    const std::string prefix = text.substr(0, *end);
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      made.push_back({entry, prefix, true});
    } else if (!(errno == EEXIST && is_directory(prefix))) {
      return std::unexpected(os::error_text(errno));
    }
  }
  return {};
}

// Only the execute bits of a regular file's recorded mode: a game unpacked
// here must start, but no set-id bit, link or other attribute is restored.
mode_t execute_bits(const zip::Entry& entry) {
  const std::uint32_t mode = entry.unix_mode();
  const std::uint32_t type = mode & S_IFMT;
  if (type != 0 && type != S_IFREG) return 0;
  return static_cast<mode_t>(mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

int create_new(const fs::path& path, mode_t execute) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 | execute);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class OutputFile {
 public:
  explicit OutputFile(int fd) : fd_(fd) {}
  OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os::error_text(errno));
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os::error_text(errno));
    return {};
  }

 private:
  int fd_;
};

// Sized for throughput: each write is one system call and each read one
// decoder call, and at 8 KiB both show in the unpacking's time. One buffer
// per decoding thread, whatever the archive's size, so memory stays flat.
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// Threads that decode entries beside the one walking the directory. Decoding
// is what takes the time (zlib and libbz2 are single-threaded), and entries
// are independent; each thread holds its buffers and one decoder state
// (about 4 MB for bzip2), so their number is bounded whatever the archive.
constexpr unsigned kMostDecoders = 3;

// One file whose content a decoding thread is to write.
struct Job {
  std::size_t entry;
  OutputFile file;
};

// The unpacking as one thread would do it, with the decoding spread over a
// few. The walking thread takes the entries in order and does everything
// that touches names and directories: it opens each entry (so the reader's
// refusals come in order), makes the directories and creates each file, then
// hands the file's content to a decoding thread. When an entry fails, the
// unpacking reports the first failure in central-directory order and takes
// back whatever was made for later entries, so the target directory holds
// exactly what a strictly sequential unpacking would have left: the entries
// before the failed one whole, the failed one as far as it went. A file that
// replaces an earlier one is created only once every entry before it is
// written, so nothing taken back ever hides an earlier file.
class Unpacking {
 public:
  Unpacking(zip::Archive& archive, const fs::path& target) : archive_(archive), target_(target) {}

  Status run() {
    const auto entries = archive_.entries();
    start_decoders(entries.size());
    for (std::size_t i = 0; i < entries.size() && !failed_before(i); ++i) {
      if (auto walked = walk(i, entries[i]); !walked) {
        fail(i, std::move(walked.error()));
        break;
      }
    }
    finish();
    if (!failure_) return {};
    take_back_after(failure_->first);
    return std::unexpected(std::move(failure_->second));
  }

 private:
  Status walk(std::size_t index, const zip::Entry& entry) {
    // Opening refuses encrypted entries and unknown methods even when the
    // name would be skipped.
    auto reader = archive_.open_entry(index);
    if (!reader) return std::unexpected(reader.error().text);
    const auto relative = enclosed_path(entry.name);
    if (!relative) return {};
    if (entry.is_directory()) return make_directories(target_ / *relative, index, made_);

    // A name ending with a separator that is not a directory entry still
    // names a file: creating it fails, as it does on the target platform.
    std::string_view stem = *relative;
    if (stem.ends_with('/')) stem.remove_suffix(1);
    const auto slash = stem.rfind('/');
    const fs::path parent =
        slash == std::string_view::npos ? target_ : target_ / stem.substr(0, slash);
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0) {
      if (auto made = make_directories(parent, index, made_); !made) return made;
    }

    // Always a new file: one truncated in place would keep the mode of an
    // earlier entry of the same name, its execute bits among them.
    const fs::path path = target_ / *relative;
    const mode_t execute = execute_bits(entry);
    int fd = create_new(path, execute);
    if (fd < 0 && errno == EEXIST) {
      if (!wait_until_written()) return {};  // an earlier entry failed: it is reported
      if (::unlink(path.c_str()) != 0) return std::unexpected(os::error_text(errno));
      fd = create_new(path, execute);
    }
    if (fd < 0) return std::unexpected(os::error_text(errno));
    made_.push_back({index, path.native(), false});
    Job job{index, OutputFile(fd)};
    if (decoders_.empty()) return write_content(*reader, job);
    submit(std::move(job));
    return {};
  }

  // The entry's decoded content into its file, through `buffer`.
  Status write_content(zip::EntryReader& reader, Job& job) {
    if (buffer_.empty()) buffer_.resize(kCopyBufferSize);
    return copy(reader, job, buffer_);
  }

  Status copy(zip::EntryReader& reader, Job& job, std::span<std::uint8_t> buffer) {
    while (true) {
      // Work for an entry after a failed one is taken back anyway.
      if (failed_before(job.entry)) return {};
      auto n = reader.read(buffer);
      if (!n) return std::unexpected(n.error().text);
      if (*n == 0) break;
      if (auto written = job.file.write(buffer.first(*n)); !written) return written;
    }
    return job.file.close();
  }

  void start_decoders(std::size_t entries) {
    const unsigned cores = std::thread::hardware_concurrency();
    const std::size_t wanted = std::min<std::size_t>(
        {kMostDecoders, cores > 1 ? cores - 1 : 0, entries > 1 ? entries : 0});
    for (std::size_t i = 0; i < wanted; ++i) {
      // Each decoding thread reads through a reader of its own. Any it cannot
      // have (descriptors or threads running short) leaves the work to the
      // others, or to this thread alone.
      auto reader = archive_.another_reader();
      if (!reader) break;
      try {
        decoders_.emplace_back([this, reader = std::move(*reader)]() mutable { decode(reader); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  void decode(zip::Archive& reader) {
    std::vector<std::uint8_t> buffer;
    while (true) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();  // room in the queue
      lock.unlock();

      Status written;
      try {
        if (buffer.empty()) buffer.resize(kCopyBufferSize);
        auto entry = reader.open_entry(job.entry);
        written = entry ? copy(*entry, job, buffer) : std::unexpected(entry.error().text);
      } catch (const std::exception& e) {
        written = std::unexpected(std::string(e.what()));
      }
      if (!written) fail(job.entry, std::move(written.error()));
      lock.lock();
      --unwritten_;
      changed_.notify_all();
    }
  }

  void submit(Job job) {
    std::unique_lock lock(mutex_);
    // A short queue: enough that no decoding thread waits for the walk, few
    // enough open files.
    changed_.wait(lock, [&] { return queue_.size() < 2 * decoders_.size(); });
    ++unwritten_;
    queue_.push_back(std::move(job));
    changed_.notify_all();
  }

  // Waits until every file handed out so far is written; false when one of
  // them failed.
  bool wait_until_written() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return unwritten_ == 0; });
    return !failure_;
  }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    for (std::thread& decoder : decoders_) decoder.join();
  }

  // Keeps the failure of the earliest entry.
  void fail(std::size_t entry, std::string text) {
    std::lock_guard lock(mutex_);
    if (failure_ && failure_->first <= entry) return;
    failure_.emplace(entry, std::move(text));
    first_failure_.store(entry, std::memory_order_relaxed);
  }

  bool failed_before(std::size_t entry) const {
    return first_failure_.load(std::memory_order_relaxed) < entry;
  }

  // Once every thread has stopped: what was made for entries after `entry`
  // goes, latest first, so each directory is empty when its turn comes.
  void take_back_after(std::size_t entry) {
    for (auto made = made_.rbegin(); made != made_.rend() && made->entry > entry; ++made) {
      if (made->directory) {
        (void)::rmdir(made->path.c_str());
      } else {
        (void)::unlink(made->path.c_str());
      }
    }
  }

  zip::Archive& archive_;
  const fs::path& target_;
  MadeLog made_;                      // the walking thread's only
  std::vector<std::uint8_t> buffer_;  // for decoding on the walking thread
  std::vector<std::thread> decoders_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::size_t unwritten_ = 0;  // files handed out and not yet written
  bool closing_ = false;
  std::optional<std::pair<std::size_t, std::string>> failure_;
  std::atomic<std::size_t> first_failure_{SIZE_MAX};  // failure_'s entry, read without the lock
};

}  // namespace

std::optional<std::string> enclosed_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && is_separator(name.front())) return std::nullopt;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;

  std::vector<std::string_view> components;
  std::size_t begin = 0;
  while (begin <= name.size()) {
    std::size_t end = begin;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view component = name.substr(begin, end - begin);
    if (component == "..") {
      if (components.empty()) return std::nullopt;
      components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    begin = end + 1;
  }

  // Resolved here rather than by the file system: Windows resolves ".."
  // lexically, so "a/../b" needs no directory "a", and on POSIX it would.
  std::string path;
  for (const std::string_view component : components) {
    if (!path.empty()) path.push_back('/');
    path.append(component);
  }
  if (!name.empty() && is_separator(name.back()) && !path.empty()) path.push_back('/');
  return path;
}

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& target) {
  auto archive = zip::Archive::open(archive_path);
  if (!archive) return std::unexpected(archive.error().text);
  return Unpacking(*archive, target).run();
}

}  // namespace pellmora
