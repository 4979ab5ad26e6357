// The command dispatcher and the commands that run in place.
#pragma once

#include <optional>

#include "platform/shell/shell.hpp"

namespace pellmora {

// Takes the page's six commands by exact name; any other call is left to the
// shell, which refuses it as not found.
bool dispatch_command(const shell::AppHandle& app, shell::CommandCall& call);

// The window "main", looked up afresh on every use.
std::optional<shell::WindowHandle> main_window(const shell::AppHandle& app);

}  // namespace pellmora
