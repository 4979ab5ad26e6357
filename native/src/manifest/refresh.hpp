// The background refresh of the release manifest.
#pragma once

#include "platform/shell/shell.hpp"

namespace pellmora {

// Runs for the life of the process.
void manifest_refresh_loop(shell::AppHandle app);

}  // namespace pellmora
