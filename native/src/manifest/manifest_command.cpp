#include "manifest/manifest_command.hpp"

#include "lib/app_state.hpp"
#include "manifest/endpoints.hpp"
#include "manifest/manifest_cache.hpp"
#include "platform/http/http.hpp"

namespace pellmora {

namespace {

// The probe only has to tell whether the network answers: it may give up
// sooner than a download.
constexpr http::Limits kProbeLimits{std::chrono::seconds(10), std::chrono::seconds(15)};

void answer(const shell::CommandCall& call, const std::expected<GameManifest, std::string>& result) {
  if (!result) return call.responder.reject(json::Value(result.error()));
  call.responder.resolve(json::to_value(*result));
}

}  // namespace

bool is_online() {
  auto head = http::get(
      probe_url(), [](const http::Head&) { return false; }, nullptr, kProbeLimits);
  return head.has_value();
}

std::expected<GameManifest, std::string> fetch_manifest(std::string_view url) {
  auto body = http::get_body(url);
  if (!body) return std::unexpected(body.error());
  auto manifest = GameManifest::deserialize(std::span(
      reinterpret_cast<const std::uint8_t*>(body->bytes.data()), body->bytes.size()));
  if (!manifest) return std::unexpected("error decoding response body: " + manifest.error());
  save_manifest_cache(*manifest);
  return manifest;
}

void get_manifest(const shell::AppHandle& app, const shell::CommandCall& call) {
  auto force_refresh = shell::read_arg<bool>(call.args, "get_manifest", "forceRefresh");
  if (!force_refresh) return call.responder.reject(json::Value(force_refresh.error()));
  AppState& state = *app.state<AppState>();

  if (!is_online()) {
    std::optional<GameManifest> cached = load_manifest_cache();
    if (!cached) return call.responder.reject(json::Value("Offline and no cached manifest"));
    state.current_manifest.set(cached->clone());
    return answer(call, *cached);
  }
  if (!*force_refresh) {
    if (std::optional<GameManifest> held = state.current_manifest.get()) return answer(call, *held);
  }
  auto fetched = fetch_manifest(manifest_url());
  if (fetched) state.current_manifest.set(fetched->clone());
  answer(call, fetched);
}

}  // namespace pellmora
