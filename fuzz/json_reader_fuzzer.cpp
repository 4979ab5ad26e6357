// Any bytes as a JSON document and as a release manifest. What reads must
// write back to text that reads again to the same thing.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "manifest/game_manifest.hpp"
#include "platform/json/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto value = pellmora::json::parse(bytes)) {
    const std::string compact = pellmora::json::to_compact(*value);
    auto again = pellmora::json::parse(compact);
    if (!again || pellmora::json::to_compact(*again) != compact) std::abort();
    (void)pellmora::json::to_indented(*value);
  }

  if (auto manifest = pellmora::GameManifest::deserialize(std::span(data, size))) {
    for (const auto layout : {pellmora::JsonLayout::Compact, pellmora::JsonLayout::Indented}) {
      auto again = pellmora::GameManifest::deserialize(manifest->serialize(layout));
      if (!again || *again != *manifest) std::abort();
    }
  }
  return 0;
}
