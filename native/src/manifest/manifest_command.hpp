// The command get_manifest and the retrieval behind it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "manifest/game_manifest.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace pellmora {

// Far above any real manifest; a body beyond it is refused rather than held.
inline constexpr std::size_t kManifestSizeLimit = 16u << 20;

// Answers the release manifest: from the cache file when offline, else from
// memory or a fresh download, as `forceRefresh` asks. Runs as a task.
runtime::Task<void> get_manifest(shell::AppHandle app, shell::CommandCall call);

// Downloads and parses the manifest at `url` and refreshes the cache file.
runtime::Task<std::expected<GameManifest, std::string>> fetch_manifest(std::string url);

// Whether a GET of the probe address gets any response head.
runtime::Task<bool> is_online();

}  // namespace pellmora
