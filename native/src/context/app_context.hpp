// The compiled-in description of the launcher that the shell needs before it
// can open anything: identity, the one window, the page's permissions and the
// embedded page.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "context/asset_table.hpp"
#include "platform/shell/shell.hpp"

namespace pellmora {

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  shell::Identity identity;
  std::vector<shell::WindowConfig> windows;
  bool content_security_policy = false;  // none: pages go out unchanged
  bool global_page_interface = true;     // the page interface object is injected
  std::string front_end_dir;             // where the page came from at build time
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  const AssetTable* assets = nullptr;
  std::span<const unsigned char> default_window_icon;  // 128 x 128 RGBA
  shell::PagePermissions permissions;
};

AppContext build_app_context();

// The context in the form the shell takes it.
shell::ShellContext to_shell_context(const AppContext& context);

}  // namespace pellmora
