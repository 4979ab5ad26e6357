#include "manifest/manifest_command.hpp"

#include "lib/app_state.hpp"
#include "manifest/endpoints.hpp"
#include "manifest/manifest_cache.hpp"
#include "platform/http/http.hpp"

namespace pellmora {

namespace {

using std::chrono::seconds;

// The probe only has to tell whether the network answers: it may give up
// sooner than a download. A server that drips its answer must not hold the
// page's call for ever, so both requests have an overall deadline too.
constexpr http::Limits kProbeLimits{seconds(10), seconds(15), seconds(30)};
constexpr http::Limits kManifestLimits{seconds(30), seconds(60), seconds(120)};

void answer(const shell::CommandCall& call,
            const std::expected<GameManifest, std::string>& result) {
  if (!result) return call.responder.reject(json::Value(result.error()));
  call.responder.resolve(json::to_value(*result));
}

}  // namespace

// g++ 12 destroys twice an aggregate built in braces inside a co_await
// expression, so requests are built before they are awaited.

runtime::Task<bool> is_online() {
  http::Request request{probe_url(), kProbeLimits};
  auto head = co_await http::get(
      std::move(request), [](const http::Head&) { return false; }, nullptr);
  co_return head.has_value();
}

runtime::Task<std::expected<GameManifest, std::string>> fetch_manifest(std::string url) {
  // The manifest names the checksum of what the launcher then runs, so a
  // redirect may not take it from https to plain http.
  http::Request request{std::move(url), kManifestLimits, /*refuse_downgrade=*/true};
  auto body = co_await http::get_body(std::move(request), kManifestSizeLimit);
  if (!body) co_return std::unexpected(body.error());
  auto manifest = GameManifest::deserialize(
      std::span(reinterpret_cast<const std::uint8_t*>(body->bytes.data()), body->bytes.size()));
  if (!manifest) co_return std::unexpected("error decoding response body: " + manifest.error());
  save_manifest_cache(*manifest);
  co_return manifest;
}

runtime::Task<void> get_manifest(shell::AppHandle app, shell::CommandCall call) {
  auto force_refresh = shell::read_arg<bool>(call.args, "get_manifest", "forceRefresh");
  if (!force_refresh) co_return call.responder.reject(json::Value(force_refresh.error()));
  AppState& state = *app.state<AppState>();

  if (!co_await is_online()) {
    std::optional<GameManifest> cached = load_manifest_cache();
    if (!cached) co_return call.responder.reject(json::Value("Offline and no cached manifest"));
    state.current_manifest.set(cached->clone());
    co_return answer(call, *cached);
  }
  if (!*force_refresh) {
    if (std::optional<GameManifest> held = state.current_manifest.get())
      co_return answer(call, *held);
  }
  auto fetched = co_await fetch_manifest(manifest_url());
  if (fetched) state.current_manifest.set(fetched->clone());
  answer(call, fetched);
}

}  // namespace pellmora
