// Bringing the installed game up to the manifest's version: stream the
// archive into the cache, check it, unpack it into a staging directory and
// swap that into place, reporting each stage to the page.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "downloader/install_lock.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace pellmora {

struct DownloadProgress {
  float progress = 0.0f;  // percent
  std::string status;     // "Downloading", "Verifying" or "Installing"
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double speed = 0.0;  // bytes per second
};

inline constexpr std::string_view kChecksumMismatch = "Phiên bản tải về bị lỗi. Vui lòng tải lại.";

// The run itself. It takes the install lock first and leaves it in `held`,
// so that whoever awaits it holds the lock as long as it must: to the
// closing event, and, through the removal of the game it replaced, beyond.
runtime::Task<std::expected<void, std::string>> download_and_install(
    shell::AppHandle app, std::string archive_url, std::string expected_checksum,
    std::string version, std::shared_ptr<const InstallLock>& held);

// Runs the install and ends it with "download-complete" or "download-error";
// `before_closing_event` runs once the work is over, before that event goes out.
runtime::Task<void> download_task(shell::AppHandle app, std::string version, std::string archive_url,
                                  std::string expected_checksum,
                                  std::function<void()> before_closing_event = {});

// At start-up, unless another process is installing on this folder: puts
// back an installation that an interrupted swap left aside, before it
// returns, and clears on the side what earlier runs left in the cache (the
// game an update replaced, when the process ended before it was removed).
void tidy_install_folder();

// Replaces `game` by `staging` so that, whatever fails or wherever the process
// stops, `game` holds one whole installation, the old or the new. `aside` is
// where the old one waits while it cannot be exchanged in one step. Answers
// whether the old one now lies at `staging`, for the caller to remove.
std::expected<bool, std::string> swap_into_place(const std::filesystem::path& staging,
                                                 const std::filesystem::path& game,
                                                 const std::filesystem::path& aside);

// For the headless test driver only: make a named step of the swap fail,
// report the one-step exchange as unsupported, or end the process there;
// or make the removal of a replaced game (after a run, or the clearing at
// start-up) start late or end the process; or make the task that removes
// the game a run replaced begin late, as a busy pool would start it.
// Steps: "exchange", "aside", "rename", "removal", "removal-start"; actions:
// "fail", "unsupported", "kill", "delay" (removal and removal-start only).
void inject_install_fault(std::string step, std::string action);

}  // namespace pellmora

template <>
struct pellmora::json::RecordTraits<pellmora::DownloadProgress> {
  static constexpr std::string_view name = "DownloadProgress";
  static constexpr auto fields = std::tuple{
      field("progress", &DownloadProgress::progress),
      field("status", &DownloadProgress::status),
      field("downloaded", &DownloadProgress::downloaded),
      field("total", &DownloadProgress::total),
      field("speed", &DownloadProgress::speed),
  };
};
