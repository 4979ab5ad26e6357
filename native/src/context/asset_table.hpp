// The page's files, embedded in the executable as Brotli streams, and how a
// request of the page is answered from them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellmora {

struct EmbeddedAsset {
  std::string_view key;     // "/index.html"
  std::string_view stored;  // one complete Brotli stream
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  void setup() const {}
  // The decoded bytes of the asset under exactly `key`; absent when there is
  // none or its stream does not decode to the end.
  std::optional<std::string> get(std::string_view key) const;
  std::span<const EmbeddedAsset> iter() const { return entries_; }
  // Content-security-policy hash sources; no policy is configured, so unused.
  std::vector<std::string> csp_hashes(std::string_view) const { return {}; }

 private:
  std::span<const EmbeddedAsset> entries_;
};

struct ServedAsset {
  std::string key;  // the key it was found under
  std::string bytes;
  std::string mime_type;
};

// The key a request path names: "/" first, "/" and "\" both separating,
// repeated separators and "." components dropped.
std::string normalize_asset_key(std::string_view path);

// Answers a request of the page for the application's own scheme: the path
// (without query) is percent-decoded and normalised, then looked up as it is,
// with ".html", with "/index.html", and finally the page itself.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The table built into this executable, the tray's own copy of the logo and
// the 128 x 128 RGBA window icon made from it.
const AssetTable& embedded_assets();
std::string_view embedded_tray_logo_png();
std::span<const unsigned char> embedded_window_icon_rgba();
inline constexpr int kWindowIconSize = 128;

// The page's first loading picture made at build time for the window's first
// look (apart from the page's table, which keeps the original): scaled to
// cover the first look's box and cut to it, at each device scale, as PNG.
struct EmbeddedPicture {
  int scale;  // device pixels per logical pixel
  std::string_view png;
};
std::span<const EmbeddedPicture> embedded_first_look_pictures();

}  // namespace pellmora
