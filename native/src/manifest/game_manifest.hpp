// The release manifest: what the publisher says about the current release and
// what the page shows around it, with its JSON reading and writing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json/record.hpp"

namespace pellmora {

using JsonLayout = json::Layout;

struct NewsItem {
  std::string title;
  std::string image;
  std::string date;  // shown as it stands, never parsed
  std::optional<std::string> link;

  static std::expected<NewsItem, std::string> deserialize(std::string_view text);
  std::string serialize(JsonLayout layout = JsonLayout::Compact) const;
  bool operator==(const NewsItem&) const = default;
};

struct GameManifest {
  std::string game_name;
  std::optional<std::string> game_exe;
  std::string latest_version;
  std::string game_zip;
  std::string checksum;
  std::optional<std::string> server_status;
  std::optional<std::string> maintenance_message;
  std::vector<std::string> backgrounds;
  std::optional<std::unordered_map<std::string, std::string>> sidebar_links;
  std::vector<NewsItem> news;
  std::vector<std::string> languages;

  // From the bytes of an HTTP body: strings must be valid UTF-8.
  static std::expected<GameManifest, std::string> deserialize(std::span<const std::uint8_t> bytes);
  // From text that is valid UTF-8 (the cache file).
  static std::expected<GameManifest, std::string> deserialize(std::string_view text);
  std::string serialize(JsonLayout layout = JsonLayout::Compact) const;
  // A copy that shares nothing with this record.
  GameManifest clone() const { return *this; }

  bool operator==(const GameManifest&) const = default;
};

}  // namespace pellmora

template <>
struct pellmora::json::RecordTraits<pellmora::NewsItem> {
  static constexpr std::string_view name = "NewsItem";
  static constexpr auto fields = std::tuple{
      field("title", &NewsItem::title),
      field("image", &NewsItem::image),
      field("date", &NewsItem::date),
      field("link", &NewsItem::link),
  };
};

template <>
struct pellmora::json::RecordTraits<pellmora::GameManifest> {
  static constexpr std::string_view name = "GameManifest";
  static constexpr auto fields = std::tuple{
      field("game_name", &GameManifest::game_name),
      field("game_exe", &GameManifest::game_exe),
      field("latest_version", &GameManifest::latest_version),
      field("game_zip", &GameManifest::game_zip),
      field("checksum", &GameManifest::checksum),
      field("server_status", &GameManifest::server_status),
      field("maintenance_message", &GameManifest::maintenance_message),
      field("backgrounds", &GameManifest::backgrounds),
      field("sidebar_links", &GameManifest::sidebar_links),
      field("news", &GameManifest::news),
      field("languages", &GameManifest::languages),
  };
};
