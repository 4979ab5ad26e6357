// The last good manifest, kept in "cache/manifest.json" beside the executable
// for offline starts. Best effort both ways: nothing here reports a failure.
#pragma once

#include <filesystem>
#include <optional>

#include "manifest/game_manifest.hpp"

namespace pellmora {

std::filesystem::path cache_dir();

// Replaces the cache file with the manifest, indented; the file is swapped
// in whole, so a reader sees the old or the new content and writers never mix.
void save_manifest_cache(const GameManifest& manifest);

// The cached manifest, or nothing when the file is missing or no valid manifest.
std::optional<GameManifest> load_manifest_cache();

}  // namespace pellmora
