// The player's settings and their file "config.json" in the working directory.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/record.hpp"

namespace pellmora {

// What the launcher does after it has started the game.
enum class CloseBehavior { MinimizeToTray = 0, Exit = 1 };

struct LauncherConfig {
  std::string language = "en";  // any text; the page knows "vi", "en", "jp", "zh"
  CloseBehavior close_behavior = CloseBehavior::MinimizeToTray;
  bool launch_at_startup = false;  // stored and answered; nothing acts on it

  bool operator==(const LauncherConfig&) const = default;
};

inline constexpr std::string_view kConfigFileName = "config.json";

// The settings from "config.json"; the defaults when it is missing, unreadable
// or not a valid record. Never fails and never writes.
LauncherConfig load_config();

// Replaces "config.json" with the record, indented. Failures are swallowed:
// the old file then stays whole.
void write_config_file(const LauncherConfig& config);

}  // namespace pellmora

template <>
struct pellmora::json::EnumTraits<pellmora::CloseBehavior> {
  static constexpr std::array<std::string_view, 2> variants = {"MinimizeToTray", "Exit"};
};

template <>
struct pellmora::json::RecordTraits<pellmora::LauncherConfig> {
  static constexpr std::string_view name = "LauncherConfig";
  static constexpr auto fields = std::tuple{
      field("language", &LauncherConfig::language),
      field("close_behavior", &LauncherConfig::close_behavior),
      field("launch_at_startup", &LauncherConfig::launch_at_startup),
  };
};
