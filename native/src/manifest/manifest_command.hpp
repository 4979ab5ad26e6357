// The command get_manifest and the retrieval behind it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "manifest/game_manifest.hpp"
#include "platform/shell/shell.hpp"

namespace pellmora {

// Answers the release manifest: from the cache file when offline, else from
// memory or a fresh download, as `forceRefresh` asks. Runs as a task.
void get_manifest(const shell::AppHandle& app, const shell::CommandCall& call);

// Downloads and parses the manifest at `url` and refreshes the cache file.
std::expected<GameManifest, std::string> fetch_manifest(std::string_view url);

// Whether a GET of the probe address gets any response head.
bool is_online();

}  // namespace pellmora
