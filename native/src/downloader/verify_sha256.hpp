// Whether the downloaded archive is the file the release manifest describes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pellmora {

enum class ChecksumMatch { Match, Mismatch };

// Compares the SHA-256 of the file's content with `expected`: 64 hexadecimal
// digits in any letter case, optionally after the exact prefix "sha256:".
// An open or read failure is the OS error text, never a mismatch.
[[nodiscard]] std::expected<ChecksumMatch, std::string> verify_sha256(
    const std::filesystem::path& path, std::string_view expected);

}  // namespace pellmora
