/*
 * Reads and writes NewsItem and GameManifest through the json record layer, which follows the
 * RecordTraits field lists. text_of turns the layer's error object into its text, so every caller
 * gets std::expected with a plain string.
 */
#include "manifest/game_manifest.hpp"

namespace pellmora {

namespace {

template <class T>
std::expected<T, std::string> text_of(json::Result<T> r) {
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace

std::expected<NewsItem, std::string> NewsItem::deserialize(std::string_view text) {
  return text_of(json::from_text<NewsItem>(text));
}

std::string NewsItem::serialize(JsonLayout layout) const { return json::serialize(*this, layout); }

std::expected<GameManifest, std::string> GameManifest::deserialize(
    std::span<const std::uint8_t> bytes) {
  // The body's bytes are viewed as characters without copying. from_bytes is used here because
  // nothing has yet checked that this text is UTF-8.
  return text_of(json::from_bytes<GameManifest>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

std::expected<GameManifest, std::string> GameManifest::deserialize(std::string_view text) {
  return text_of(json::from_text<GameManifest>(text));
}

std::string GameManifest::serialize(JsonLayout layout) const { return json::serialize(*this, layout); }

}  // namespace pellmora
