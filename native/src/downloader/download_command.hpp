// The command start_download.
#pragma once

#include "platform/shell/shell.hpp"

namespace pellmora {

// Starts the download and install task and answers at once.
void start_download(const shell::AppHandle& app, const shell::CommandCall& call);

}  // namespace pellmora
