// What the page is granted: 95 service commands of the shell, each for the
// embedded page in the window "main" only, and the opener's address scope.
#pragma once

#include "platform/shell/permissions.hpp"

namespace pellmora {

shell::PagePermissions build_page_permissions();

}  // namespace pellmora
