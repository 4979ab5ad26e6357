// The last good manifest, kept in "cache/manifest.json" beside the executable
// for offline starts. Best effort both ways: nothing here reports a failure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "manifest/game_manifest.hpp"
#include "manifest/manifest_command.hpp"

namespace pellmora {

// The file holds the manifest laid out with two-space indentation, which
// takes at most 8 times the bytes of the body it was read from, and a little:
// a news entry sent as ["","",""] (11 bytes with its comma) is written as an
// object of 88; texts never grow, since the writer escapes no more than the
// body had to. Whatever was accepted online is thus read back offline.
inline constexpr std::size_t kManifestCacheExpansion = 8;
inline constexpr std::size_t kManifestCacheSizeLimit =
    kManifestCacheExpansion * kManifestSizeLimit + 4096;

std::filesystem::path cache_dir();

// Replaces the cache file with the manifest, indented; the file is swapped
// in whole, so a reader sees the old or the new content and writers never mix.
void save_manifest_cache(const GameManifest& manifest);

// The cached manifest, or nothing when the file is missing or no valid manifest.
std::optional<GameManifest> load_manifest_cache();

}  // namespace pellmora
