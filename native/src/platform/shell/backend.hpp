// What a backend of the shell provides, and what it reports back. Backends are
// thin: windows, a web view per window, the event loop, the tray and the
// system's URL handler. Everything else is the shell's own logic.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace pellmora::shell {

// The shell's side, called by a backend on its main thread unless noted.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // The event loop runs: create the windows, then run the setup hook.
  virtual void on_ready() = 0;
  // A message from the page in `window_label`, whose top document is at
  // `page_uri`. `reply` settles the page's promise; dropping it unsettled
  // leaves the promise pending (calls without the key get no answer).
  virtual void on_page_message(std::string_view window_label, std::string_view page_uri,
                               std::string_view message,
                               std::function<void(std::string reply)> reply) = 0;
  // A request for the application's own scheme; any thread.
  virtual std::optional<AssetResponse> on_asset_request(std::string_view path) = 0;
  virtual void on_window_destroyed(std::string_view label) = 0;
  virtual void on_tray_icon_event(const TrayIconEvent& event) = 0;
  virtual void on_tray_menu_event(std::string_view id) = 0;
  // The per-run key that every call of the page carries; the headless driver
  // plays the page with it.
  virtual const std::string& call_key() const = 0;
};

struct WindowState {
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  double scale_factor = 1.0;
  int x = 0, y = 0;           // physical pixels
  int width = 0, height = 0;  // physical pixels
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the event loop until quit(); answers the exit status.
  virtual int run(BackendHost& host) = 0;
  // Queues `work` for the main thread; any thread.
  virtual void post(std::function<void()> work) = 0;
  virtual void quit(int status) = 0;

  // `scripts` run at document start in every page of the application's scheme.
  virtual std::expected<void, std::string> create_window(const WindowConfig& config,
                                                         const std::vector<std::string>& scripts,
                                                         const ShellContext& context) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void show(std::string_view label) = 0;
  // Raises the window and gives it the focus; `startup_id` as for
  // WindowHandle::set_focus, empty for none.
  virtual void focus(std::string_view label, std::string_view startup_id) = 0;
  virtual void minimize(std::string_view label) = 0;
  virtual void close(std::string_view label) = 0;
  // Starts moving the window with the pointer, whose left button is down.
  virtual void start_drag(std::string_view label) = 0;
  // The page in the window says that its own first screen is on screen: what
  // the backend showed in its place until then (WindowConfig::FirstLook) may
  // go. Said again, or by a page loaded again, it changes nothing.
  virtual void page_shown(std::string_view label) = 0;
  virtual WindowState state(std::string_view label) = 0;
  virtual void eval(std::string_view label, std::string_view script) = 0;
  struct Event {
    std::string name;
    std::string payload;  // compact JSON
  };
  // Hands events to every page, in order; a backend may pass several to the
  // page at once.
  virtual void deliver_events(const std::vector<Event>& events) = 0;

  virtual std::expected<void, std::string> create_tray(const TrayConfig& config) = 0;
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

// Provided by the backend library the program links: GTK for the launcher,
// headless for the test driver.
std::unique_ptr<Backend> make_backend();

// The application's own scheme and the address of its pages.
inline constexpr std::string_view kAppScheme = "pellmora";
inline constexpr std::string_view kAppOrigin = "pellmora://localhost";

}  // namespace pellmora::shell
