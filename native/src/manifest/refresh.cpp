#include "manifest/refresh.hpp"

#include "manifest/endpoints.hpp"
#include "manifest/manifest_command.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellmora {

// One cycle: wait, download (the result only refreshes the cache file), tell
// the pages, and schedule the next. The wait holds no thread.
void manifest_refresh_loop(shell::AppHandle app) {
  runtime::spawn_after(manifest_refresh_period(), [app] {
    (void)fetch_manifest(manifest_url());
    app.emit("manifest-updated", json::Value());
    manifest_refresh_loop(app);
  });
}

}  // namespace pellmora
