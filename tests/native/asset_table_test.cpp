// The embedded page: decoding, what a damaged stream falls back to, and the
// wildcard patterns of the page's permissions.
#include "context/asset_table.hpp"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include "platform/shell/permissions.hpp"

namespace pellmora {
namespace {

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(AssetTable, DecodesWholeStreamsAndFallsBackFromDamagedOnes) {
  std::string big;
  for (int i = 0; i < 50000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  const std::string page = "<!doctype html><p>page</p>";
  const std::string big_stored = compress(big);
  const std::string page_stored = compress(page);
  const std::string truncated = big_stored.substr(0, big_stored.size() / 2);
  const std::string garbage = "not brotli at all";
  const EmbeddedAsset entries[] = {
      {"/big.js", big_stored},
      {"/index.html", page_stored},
      {"/truncated.js", truncated},
      {"/garbage.css", garbage},
  };
  const AssetTable table(entries);
  EXPECT_EQ(table.get("/big.js"), big);  // many 4 KiB steps, output larger than the input
  EXPECT_EQ(table.get("/truncated.js"), std::nullopt);
  EXPECT_EQ(table.get("/garbage.css"), std::nullopt);
  EXPECT_EQ(table.get("/BIG.js"), std::nullopt);

  auto served = serve_asset(table, "/truncated.js");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_EQ(served->mime_type, "text/html");
  EXPECT_EQ(serve_asset(table, "/big.js")->mime_type, "text/javascript");
}

TEST(AssetTable, NormalisedKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},           {"a", "/a"},         {"a/b", "/a/b"},       {"a\\b", "/a/b"},
      {"a//b", "/a/b"},    {"./a/./b", "/a/b"}, {"a/../b", "/a/../b"}, {"a/", "/a"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(normalize_asset_key(path), key) << path;
}

TEST(WildcardPattern, StarMatchesAnyRun) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},        {"main", "main2", false},     {"main", "Main", false},
      {"https://*", "https://", true}, {"https://*", "https://a/b?c", true},
      {"https://*", "http://a", false}, {"*", "", true},           {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},      {"a*b*c", "aXbY", false},     {"*.png", "x/y.png", true},
      {"a*a", "a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shell::WildcardPattern(c.pattern).matches(c.text), c.matches)
        << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace pellmora

#include <cmath>

#include "context/app_context.hpp"
#include "tray/tray.hpp"

namespace pellmora {
namespace {

TEST(EmbeddedPage, TrayLogoIsTheEmbeddedLogoAndDecodes) {
  auto logo = embedded_assets().get("/assets/logo.png");
  ASSERT_TRUE(logo);
  EXPECT_EQ(embedded_tray_logo_png(), *logo);
  auto pixels = decode_png(embedded_tray_logo_png());
  ASSERT_TRUE(pixels) << pixels.error();
  EXPECT_EQ(pixels->pixels.size(), static_cast<std::size_t>(pixels->width) * pixels->height * 4);
  EXPECT_EQ(embedded_window_icon_rgba().size(), 128u * 128u * 4u);
  EXPECT_FALSE(decode_png("not a png"));
  EXPECT_FALSE(decode_png(embedded_tray_logo_png().substr(0, 100)));
}

// The window's first look is drawn from pictures made when the launcher is
// built, one a device scale, each cut to the box that the window's own
// configuration gives at that scale: the tool's numbers in CMakeLists.txt
// and the window's in the context have to agree, or the shell scales the
// picture again while the window waits to show.
TEST(EmbeddedPage, FirstLookPicturesAreMadeForTheWindowsBox) {
  const AppContext context = build_app_context();
  const shell::WindowConfig& main = context.windows.at(0);
  ASSERT_TRUE(main.first_look);
  const shell::WindowConfig::FirstLook& look = *main.first_look;
  std::vector<int> scales;
  for (const auto& picture : look.pictures) {
    SCOPED_TRACE(picture.scale);
    scales.push_back(picture.scale);
    auto pixels = decode_png(picture.png);
    ASSERT_TRUE(pixels) << pixels.error();
    EXPECT_EQ(pixels->width, static_cast<int>(std::ceil(main.width * look.box * picture.scale)));
    EXPECT_EQ(pixels->height, static_cast<int>(std::ceil(main.height * look.box * picture.scale)));
  }
  EXPECT_EQ(scales, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace pellmora
