#include "manifest/refresh.hpp"

#include "manifest/endpoints.hpp"
#include "manifest/manifest_command.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellmora {

namespace {

// Wait, download (the result only refreshes the cache file), tell the pages,
// and again. The waits hold no thread, and nothing a cycle does, a throw
// included, ends the cycles.
runtime::Task<void> refresh_cycles(shell::AppHandle app) {
  for (;;) {
    try {
      co_await runtime::sleep(manifest_refresh_period());
      (void)co_await fetch_manifest(manifest_url());
    } catch (...) {
    }
    try {
      app.emit("manifest-updated", json::Value());
    } catch (...) {
    }
  }
}

}  // namespace

void manifest_refresh_loop(shell::AppHandle app) {
  runtime::spawn(refresh_cycles(std::move(app)));
}

}  // namespace pellmora
