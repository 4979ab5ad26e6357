/*
 * Answers the page's requests from files compiled in as Brotli streams. serve_asset strips the
 * query, percent-decodes the path with broken UTF-8 replaced, and tries a fixed list of candidate
 * keys made by normalize_asset_key. AssetTable::get finds a key by a linear scan and decompresses
 * it in 4 KiB steps. mime_type_for then names the type from the key's ending or from the first
 * bytes.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include "platform/text/text.hpp"

namespace pellmora {

// The scan never stops early, so under a duplicate key the last entry wins. A missing key, or a
// decoder that cannot be created, gives nothing.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  const EmbeddedAsset* found = nullptr;
  for (const auto& entry : entries_)
    if (entry.key == key) found = &entry;
  if (!found) return std::nullopt;

  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(found->stored.size());
  constexpr std::size_t kStep = 4096;
  uint8_t window[kStep];
  const auto* input = reinterpret_cast<const uint8_t*>(found->stored.data());
  std::size_t remaining = found->stored.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  std::size_t available_in = 0;
  const uint8_t* next_in = input;
  for (;;) {
    // Input goes in slices of at most kStep bytes, and a new slice is taken only once the decoder
    // has used up the previous one. For example, a 10000-byte stream goes in as 4096, 4096 and
    // 1808 bytes.
    if (available_in == 0 && remaining > 0) {
      available_in = std::min(kStep, remaining);
      next_in = input + (found->stored.size() - remaining);
      remaining -= available_in;
    }
    std::size_t available_out = kStep;
    uint8_t* next_out = window;
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // Output is kept even from a failing call, but any result other than success throws the whole
    // string away below.
    out.append(reinterpret_cast<const char*>(window), kStep - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in == 0 && remaining == 0)
      break;  // the stream ends before it is complete
  }
  BrotliDecoderDestroyInstance(decoder);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode_lossy(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded: "a%20b" gives "a b", while "100%" and
    // "%zz" stay literal.
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  if (text::is_valid_utf8(bytes)) return bytes;
  // Replace each malformed sequence with U+FFFD.
  std::string out;
  // At each position, the shortest prefix of one to four bytes that is_valid_utf8 accepts is
  // copied whole. Where no prefix is accepted, that single byte becomes U+FFFD and the scan moves
  // on by one.
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t len = 1;
    while (len <= 4 && pos + len <= bytes.size() &&
           !text::is_valid_utf8(bytes.substr(pos, len)))
      ++len;
    if (len <= 4 && pos + len <= bytes.size()) {
      out.append(bytes, pos, len);
      pos += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

std::string mime_type_for(std::string_view key, std::string_view bytes) {
  auto ends_with = [&](std::string_view suffix) {
    return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
  };
  // The .html ending is checked before the byte signatures, so a page is never sniffed as an
  // image. The signatures come before the other endings, so PNG bytes under "/logo.svg" are served
  // as image/png.
  if (ends_with(".html")) return "text/html";
  if (bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (bytes.substr(0, 3) == "GIF") return "image/gif";
  if (bytes.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (ends_with(".js") || ends_with(".mjs")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".json")) return "application/json";
  if (ends_with(".ico")) return "image/vnd.microsoft.icon";
  if (ends_with(".woff2")) return "font/woff2";
  if (ends_with(".txt")) return "text/plain";
  return "application/octet-stream";
}

}  // namespace

std::string normalize_asset_key(std::string_view path) {
  std::string key = "/";
  std::size_t start = 0;
  // Running up to size() inclusive handles the part after the last separator: "a//./b\\c/" gives
  // "/a/b/c". Parts equal to ".." are kept unchanged.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key.append(part);
      key.push_back('/');
    }
    start = end + 1;
  }
  // Drops the slash appended after the last part, but keeps the lone "/" that an empty path gives.
  if (key.size() > 1) key.pop_back();
  return key;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find('?'));
  // Only one trailing slash is removed, so "/docs/?x=1" becomes "/docs".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  // For "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  // Because of the last one, any unknown path is answered with the page itself, and nothing is
  // returned only when "/index.html" is missing or fails to decode.
  for (const std::string& candidate :
       {decoded, decoded + ".html", decoded + "/index.html", std::string("index.html")}) {
    std::string key = normalize_asset_key(candidate);
    if (auto bytes = table.get(key)) {
      std::string mime = mime_type_for(key, *bytes);
      return ServedAsset{std::move(key), std::move(*bytes), std::move(mime)};
    }
  }
  return std::nullopt;
}

}  // namespace pellmora
