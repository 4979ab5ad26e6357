// Where the release manifest and the connectivity probe live, and how often
// the manifest is refreshed (600 s). The addresses are set when the launcher
// is built (CMake cache variables PELLMORA_MANIFEST_URL, PELLMORA_PROBE_URL).
#pragma once

#include <chrono>
#include <string>

namespace pellmora {

extern const char* const DEFAULT_MANIFEST_URL;
extern const char* const CONNECTIVITY_PROBE_URL;

// The addresses and the refresh period in force: the built-in ones, unless the
// headless test driver stood in other values.
std::string manifest_url();
std::string probe_url();
std::chrono::milliseconds manifest_refresh_period();

void override_manifest_url(std::string url);
void override_probe_url(std::string url);
void override_manifest_refresh_period(std::chrono::milliseconds period);

}  // namespace pellmora
