// Unpacking the game archive into the staging directory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellmora {

// Unpacks every entry, in central-directory order, below `target` (which
// exists). Entries whose names would lead outside it are skipped. The first
// failure ends the unpacking with its text; what was written stays.
[[nodiscard]] std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                                           const std::filesystem::path& target);

// Where below the target directory an entry name leads: its components
// joined by "/", with "." dropped and each ".." taking away the component
// before it, and a final "/" kept when the name ends with a separator ("" is
// the target itself). Both "/" and "\" separate. Nothing when the name is
// unsafe: it holds a NUL, begins with a separator or a drive prefix, or a
// ".." would climb above its start.
std::optional<std::string> enclosed_path(std::string_view name);

}  // namespace pellmora
