// Process entry and start-up: the application on the web-view shell.
#pragma once

#include <expected>
#include <string>

#include "platform/shell/shell.hpp"

namespace pellmora {

// Builds the application and runs its event loop; the process ends from
// inside it. Never returns.
[[noreturn]] void run();

// The launcher's own start: one launcher per base folder. Where another one
// holds the folder, it is asked to show its window and this process ends with
// status 0 (or 1, with a message, where that one does not answer); otherwise
// run(), the folder held until the process ends.
[[noreturn]] void run_launcher();

// The setup hook: settings, shared state, tray icon, background refresh.
std::expected<void, std::string> setup_app(const shell::AppHandle& app);

}  // namespace pellmora
