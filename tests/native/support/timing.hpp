// How long "quickly" may be in a test: sanitizer builds run up to twenty times
// slower (ThreadSanitizer on a loaded machine), yet far faster than the
// quadratic work such tests are there to catch, which takes half a minute
// without any sanitizer.
#pragma once

#include <chrono>

namespace pellmora::testing {

#ifdef PELLMORA_SANITIZED
inline constexpr auto kQuickly = std::chrono::seconds(20);
#else
inline constexpr auto kQuickly = std::chrono::seconds(1);
#endif

}  // namespace pellmora::testing
