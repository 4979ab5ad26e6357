// Process entry and start-up: the application on the web-view shell.
#pragma once

#include <expected>
#include <string>

#include "platform/shell/shell.hpp"

namespace pellmora {

// Builds the application and runs its event loop; the process ends from
// inside it. Never returns.
[[noreturn]] void run();

// The setup hook: settings, shared state, tray icon, background refresh.
std::expected<void, std::string> setup_app(const shell::AppHandle& app);

}  // namespace pellmora
