/*
 * Saves and loads cache/manifest.json under base_dir. A save never reports failure. A load yields
 * nothing on a missing file, a failed or oversized read, bad UTF-8 or a parse error, so a caller
 * falls back the same way in every case.
 */
#include "manifest/manifest_cache.hpp"

#include "lib/game_directory.hpp"
#include "manifest/manifest_command.hpp"
#include "platform/os/os.hpp"
#include "platform/text/text.hpp"

namespace pellmora {

std::filesystem::path cache_dir() { return base_dir() / "cache"; }

void save_manifest_cache(const GameManifest& manifest) {
  const std::filesystem::path dir = cache_dir();
  std::error_code ec;
  // The error_code overload keeps a failure from throwing; the write that follows then fails and
  // is ignored.
  std::filesystem::create_directories(dir, ec);
  (void)os::write_file_atomic(dir / "manifest.json", manifest.serialize(JsonLayout::Indented),
                               os::Links::Replace);
}

std::optional<GameManifest> load_manifest_cache() {
  const std::filesystem::path path = cache_dir() / "manifest.json";
  if (!os::exists(path)) return std::nullopt;
  auto content = os::read_file(path, kManifestCacheSizeLimit);
  // Checked here because the string_view deserialize expects valid UTF-8.
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  auto manifest = GameManifest::deserialize(std::string_view(*content));
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

}  // namespace pellmora
