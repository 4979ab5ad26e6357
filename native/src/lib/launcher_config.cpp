/*
 * Reads and writes the settings file in the working directory: a missing, unreadable or invalid
 * file gives the defaults, and a write replaces the file atomically with its result dropped.
 */
#include "lib/launcher_config.hpp"

#include "platform/os/os.hpp"
#include "platform/text/text.hpp"

namespace pellmora {

LauncherConfig load_config() {
  const std::filesystem::path path{std::string(kConfigFileName)};
  if (!os::exists(path)) return {};
  auto content = os::read_file(path, os::kSmallFileLimit);
  if (!content || !text::is_valid_utf8(*content)) return {};
  auto config = json::from_text<LauncherConfig>(*content);
  if (!config) return {};
  return *config;
}

void write_config_file(const LauncherConfig& config) {
  (void)os::write_file_atomic(std::string(kConfigFileName), json::to_indented(config));
}

}  // namespace pellmora
