/*
 * Gives the manifest address, the probe address and the refresh period, each the built-in value
 * unless an override has been stored. One mutex guards all three overrides, so any thread reads a
 * whole value. An override takes effect on the next read, and nothing here clears it.
 */
#include "manifest/endpoints.hpp"

#include <mutex>
#include <optional>

namespace pellmora {

#ifndef PELLMORA_REFRESH_SECONDS
#define PELLMORA_REFRESH_SECONDS 600
#endif

const char* const DEFAULT_MANIFEST_URL = PELLMORA_MANIFEST_URL;
const char* const CONNECTIVITY_PROBE_URL = PELLMORA_PROBE_URL;

namespace {
std::mutex mutex;
std::optional<std::string> manifest_override;
std::optional<std::string> probe_override;
std::optional<std::chrono::milliseconds> period_override;
}  // namespace

std::string manifest_url() {
  std::lock_guard lock(mutex);
  return manifest_override.value_or(DEFAULT_MANIFEST_URL);
}

std::string probe_url() {
  std::lock_guard lock(mutex);
  return probe_override.value_or(CONNECTIVITY_PROBE_URL);
}

std::chrono::milliseconds manifest_refresh_period() {
  std::lock_guard lock(mutex);
  return period_override.value_or(std::chrono::seconds(PELLMORA_REFRESH_SECONDS));
}

void override_manifest_url(std::string url) {
  std::lock_guard lock(mutex);
  manifest_override = std::move(url);
}

void override_probe_url(std::string url) {
  std::lock_guard lock(mutex);
  probe_override = std::move(url);
}

void override_manifest_refresh_period(std::chrono::milliseconds period) {
  std::lock_guard lock(mutex);
  period_override = period;
}

}  // namespace pellmora
