// The game directory "game" beside the executable: its installed version and
// starting the game from it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pellmora {

inline constexpr std::string_view kNotInstalledVersion = "0.0.0";

// The executable's directory (else the working directory, else "."), worked
// out afresh on every call.
std::filesystem::path base_dir();

std::filesystem::path game_dir();

// The version in "game/version.txt" without surrounding white space, or
// "0.0.0" when it cannot be read as UTF-8 text.
std::string get_local_version();

// Whether `name` stays inside the directory it is joined to: not absolute, no
// drive or root prefix, and no ".." leading out. "/" and "\" both separate.
bool is_contained_relative_path(std::string_view name);

// Starts the executable `name` (relative to the game directory, "\" or "/"
// between its directories) with the game directory as its working directory.
std::expected<void, std::string> spawn_game(std::string_view name);

}  // namespace pellmora
