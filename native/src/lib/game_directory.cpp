#include "lib/game_directory.hpp"

#include <algorithm>

#include "platform/os/os.hpp"
#include "platform/text/text.hpp"

namespace pellmora {

namespace fs = std::filesystem;

fs::path base_dir() { return os::base_dir(); }

fs::path game_dir() { return base_dir() / "game"; }

std::string get_local_version() {
  const fs::path path = game_dir() / "version.txt";
  if (!os::exists(path)) return std::string(kNotInstalledVersion);
  auto content = os::read_file(path, os::kSmallFileLimit);
  if (!content || !text::is_valid_utf8(*content)) return std::string(kNotInstalledVersion);
  return std::string(text::trim_unicode_white_space(*content));
}

bool is_contained_relative_path(std::string_view name) {
  if (name.empty()) return true;
  if (name.front() == '/' || name.front() == '\\') return false;  // root, or a share "\\server"
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;  // drive prefix, "C:x" included
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

std::expected<void, std::string> spawn_game(std::string_view name) {
  const fs::path dir = game_dir();
  // Backslashes separate directories in game names, as on the publisher's platform.
  std::string relative(name);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const fs::path executable = dir / relative;
  // A NUL would end the name early wherever it goes as a C string: such a
  // name names nothing.
  const bool has_nul = name.find('\0') != std::string_view::npos;
  if (has_nul || !is_contained_relative_path(name) || !os::exists(executable))
    return std::unexpected("Game executable not found at " + text::quoted(executable.string()));
  return os::spawn_detached(executable, dir);
}

}  // namespace pellmora
