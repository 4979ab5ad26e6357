// How long "quickly" may be in a test: sanitizer builds run several times
// slower, yet far faster than the quadratic work such tests are there to catch.
#pragma once

#include <chrono>

namespace pellmora::testing {

#ifdef PELLMORA_SANITIZED
inline constexpr auto kQuickly = std::chrono::seconds(5);
#else
inline constexpr auto kQuickly = std::chrono::seconds(1);
#endif

}  // namespace pellmora::testing
