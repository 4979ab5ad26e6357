// Our layer over the operating system: the executable's directory, error
// texts, whole-file reads, atomic file replacement and starting a program.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pellmora::os {

// "<system message> (os error N)", the form every OS failure reaches the page in.
std::string error_text(int error_number);

// The directory of the running executable; else the working directory; else ".".
std::filesystem::path base_dir();

// Makes base_dir() answer `dir` from now on. Only the headless test driver and
// tests call it, to stand in for the executable's directory; the launcher never does.
void override_base_dir(std::filesystem::path dir);

// Whether anything is at `path` (its metadata can be read, links followed).
bool exists(const std::filesystem::path& path);

// The whole content of a regular file of at most `max_bytes`, or the OS error
// text. Anything else (a FIFO, a device, a directory, a longer file) is an
// error too, so that a local file can neither hang nor flood its reader.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes);

// Far above any settings or version file.
inline constexpr std::size_t kSmallFileLimit = 1u << 20;

// Replaces `path` with `content` through a temporary file in the same
// directory that is flushed and renamed over it: readers see the old or the
// new content, never a mix, and on any failure the old file stays whole.
// With Links::WriteThrough, a symbolic link at `path` is written through: its
// target is replaced, with the target's mode kept, and where the directory
// lets us write the file but not create one beside it, the file is truncated
// and written in place instead. With Links::Replace, the link itself is
// replaced by the new file and nothing is ever written in place: for our own
// files, which nobody else has reason to link elsewhere.
enum class Links { WriteThrough, Replace };
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content,
                                                   Links links = Links::WriteThrough);

// Creates or truncates `path` and writes `content`, without waiting for the
// disk: for a file that is worth no more than the files written beside it,
// such as the version file of an unpacked game. Fails with the OS error text.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view content);

// Waits until everything written to the file system that holds `path` is on
// its disk (syncfs): one call for a whole tree of new files, where a flush of
// each would wait for the disk once per file. Fails with the OS error text.
std::expected<void, std::string> sync_file_system(const std::filesystem::path& path);

// Waits until the entries of the directory `path` (names made, renamed or
// removed in it) are on the disk. Fails with the OS error text.
std::expected<void, std::string> sync_directory(const std::filesystem::path& path);

// Starts `program` with no arguments, in `working_dir`, with this process's
// environment, in a session of its own so that it outlives the launcher and
// its terminal. Nothing waits for it; it is reaped when it ends, so it never
// lingers as a zombie. Fails with the OS error text.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::filesystem::path& working_dir);

// Removes `path` and, for a directory, everything below it, as the file
// system's own removal would; nothing there is success. Links are removed,
// never followed. A few descriptors and no path longer than `path` serve any
// depth, so a tree deeper than the descriptor limit or PATH_MAX goes too.
// A tree we own is ours to remove: a directory in it (never the one holding
// `path`) that its owner may not read, write or search is given those first.
// What still cannot go is left and everything else goes; then it fails with
// the first OS error text, ": " and the quoted path that failed.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

// Makes remove_tree run `step` each time it is about to reopen, through "..",
// a directory whose descriptor it had let go: the moment at which a folder
// moved by someone else could lead it out of its tree. Only tests call it, to
// move a folder then; the launcher never does.
void override_before_reopening_a_parent(std::function<void()> step);

}  // namespace pellmora::os
