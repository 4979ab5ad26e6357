// One launcher per folder: the first launcher started on a base folder holds
// it, and a later start on the same folder asks that one to show its window
// and ends, without a window, a tray icon or a change to any file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/os/file_lock.hpp"
#include "platform/os/local_socket.hpp"
#include "platform/shell/shell.hpp"

namespace pellmora {

// The request of a later start: "show", a space and its startup-notification
// token where it has one, and a line end. The answer, once the window has
// been asked to show itself: "ok" and a line end.
inline constexpr std::size_t kShowRequestLimit = 512;
std::string show_request(std::string_view token);
// The token of a request as show_request writes it (empty for none); nothing
// for any other text.
std::optional<std::string> read_show_request(std::string_view line);

// The startup-notification token this process was started with, where it is
// one show_request can carry: XDG_ACTIVATION_TOKEN (Wayland), else
// DESKTOP_STARTUP_ID (X11, and Wayland before xdg-activation).
std::string startup_token_from_environment();

// The local socket's name for `folder`: per user and per folder, after the
// folder's canonical path.
std::string instance_socket_name(const std::filesystem::path& folder);

// The folder's claim, held by its first launcher for its whole life: the lock
// and the listening socket, answered on a thread of its own.
class FolderInstance {
 public:
  FolderInstance(std::optional<os::FileLock> lock, std::optional<os::LocalListener> listener);
  FolderInstance(const FolderInstance&) = delete;
  FolderInstance& operator=(const FolderInstance&) = delete;
  ~FolderInstance();

  // From now on a request shows the window "main" of `app`, raised and
  // focused, and is answered after that; until then every request is answered
  // at once, since the window shows itself when it is made.
  void serve(const shell::AppHandle& app);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct InstanceTimeouts {
  // How long a lock held with nobody listening is waited for: the first
  // launcher listens a moment after it takes the lock.
  std::chrono::milliseconds listener = std::chrono::seconds(3);
  // How long the whole hand-over may take, answer included.
  std::chrono::milliseconds answer = std::chrono::seconds(5);
};

// The running launcher of the folder showed its window.
struct HandedOver {};
// The folder is held by a launcher (or another process) that does not answer.
struct NoAnswer {
  std::string message;
};
using FolderClaim = std::variant<std::unique_ptr<FolderInstance>, HandedOver, NoAnswer>;

// Claims `folder` for this process, or hands over to the launcher that holds
// it, sending `token` along.
[[nodiscard]] FolderClaim claim_folder(const std::filesystem::path& folder, std::string_view token,
                                       InstanceTimeouts timeouts = {});

}  // namespace pellmora
