/*
 * Builds the page's permission set from a table that pairs service names with their command names.
 * Each pair becomes a key "plugin:<service>|<command>" holding one grant, restricted to local
 * calls from the window labelled "main". The opener service also gets a scope whose allow list
 * holds URL patterns, each as a JSON object with a "url" field.
 */
#include "context/page_permissions.hpp"

#include <initializer_list>

namespace pellmora {

using shell::CallOrigin;
using shell::CommandGrant;
using shell::PagePermissions;
using shell::ServiceScope;

PagePermissions build_page_permissions() {
  struct Service {
    std::string_view name;
    std::initializer_list<std::string_view> commands;
  };
  // The page may use these services from the embedded page in the window "main".
  const Service services[] = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "shell_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                   "webview_size"}},
      {"window", {"available_monitors", "close", "current_monitor", "cursor_position",
                  "get_all_windows", "hide", "inner_position", "inner_size",
                  "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                  "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize",
                  "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                  "scale_factor", "set_focus", "show", "theme", "title"}},
  };
  PagePermissions permissions;
  // Each command gets its own key, for example "plugin:window|close". A command listed twice under
  // one service would push a second grant onto the same vector rather than replace the first.
  for (const Service& service : services) {
    for (std::string_view command : service.commands) {
      CommandGrant grant;
      grant.origin = CallOrigin::Local;
      grant.windows.emplace_back("main");
      permissions.granted["plugin:" + std::string(service.name) + "|" + std::string(command)]
          .push_back(std::move(grant));
    }
  }
  ServiceScope opener;
  for (std::string_view pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
    opener.allow.emplace_back(json::Value(json::Object{{"url", json::Value(pattern)}}));
  // emplace would leave an existing "opener" entry untouched, but the map starts empty here, so
  // this scope is stored.
  permissions.service_scopes.emplace("opener", std::move(opener));
  return permissions;
}

}  // namespace pellmora
