// The tray icon as a StatusNotifierItem on the session bus, its menu exported
// over com.canonical.dbusmenu: the way desktops without an XEmbed tray (GNOME
// with its AppIndicator extension, KDE Plasma, waybar, any Wayland session)
// show an icon. The GTK backend falls back to its XEmbed icon whenever no
// StatusNotifierWatcher holds the item.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace pellmora::shell {

class StatusNotifier {
 public:
  struct Handlers {
    // The host's icon was clicked with the left button (Activate).
    std::function<void()> activate;
    // A leaf of the menu was chosen; its TrayMenuItem id.
    std::function<void(std::string_view id)> menu_event;
    // True once a watcher has the item (or is taking it), false whenever no
    // watcher will show it: no session bus, no watcher, a refused
    // registration, or the watcher gone. Called on the main thread, only on a
    // change, the first time with what the bus answered at start.
    std::function<void(bool held)> held_changed;
  };

  // Connects to the session bus and follows the watcher from then on; every
  // answer arrives later on the main loop. `config` is copied.
  StatusNotifier(const TrayConfig& config, Handlers handlers);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Whether a watcher has accepted the item, so a host shows it now.
  bool registered() const;

  // What is exported, for the README and the tests that look for it.
  static constexpr std::string_view kItemPath = "/StatusNotifierItem";
  static constexpr std::string_view kMenuPath = "/MenuBar";

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellmora::shell
