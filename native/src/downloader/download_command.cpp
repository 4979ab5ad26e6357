#include "downloader/download_command.hpp"

#include <atomic>

#include "downloader/download_task.hpp"
#include "lib/app_state.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellmora {

namespace {
// Only one run may work on the archive, the staging directory and the game.
std::atomic<bool> download_running{false};
}  // namespace

void start_download(const shell::AppHandle& app, const shell::CommandCall& call) {
  const std::optional<GameManifest> manifest = app.state<AppState>()->current_manifest.get();
  if (!manifest) return call.responder.reject(json::Value("No manifest loaded"));
  // A request while a run is going on starts nothing: the page simply follows
  // the running download's events.
  if (download_running.exchange(true)) return call.responder.resolve(json::Value());
  std::string version = manifest->latest_version;
  std::string url = manifest->game_zip;
  std::string checksum = manifest->checksum;
  call.responder.resolve(json::Value());
  runtime::spawn(download_task(app, std::move(version), std::move(url), std::move(checksum),
                               [] { download_running = false; }));
}

}  // namespace pellmora
