// Our web-view shell: one application with its windows, the bridge between the
// page and native handlers, events to the pages, managed state, a tray icon
// and the URL opener. The logic lives here once; a backend (GTK + WebKitGTK,
// or headless for tests) only draws windows and moves messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "platform/shell/permissions.hpp"

namespace pellmora::shell {

class App;
class Backend;

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  double width = 800.0;  // logical pixels
  double height = 600.0;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  bool focus = true;
  std::string url = "index.html";  // a page of the application's own scheme
  // What the window shows from its first paint until the page says that its
  // own first screen is on screen: that first screen, drawn by the shell. A
  // picture covering a centred box over a background.
  struct FirstLook {
    // The picture made for the box: at each device scale it comes in, a PNG
    // of the box's size in device pixels (one that is not is scaled to cover
    // the box, which costs time before the window shows). The bytes outlive
    // the application.
    struct Picture {
      int scale = 1;
      std::string_view png;
    };
    std::vector<Picture> pictures;
    std::uint32_t background = 0;  // 0xRRGGBB
    double box = 1.0;              // the box's share of each side
    double corner_radius = 0.0;    // of the window's painted area
  };
  std::optional<FirstLook> first_look;
};

struct AssetResponse {
  std::string bytes;
  std::string mime_type;
};

// Everything the shell is given before it can open anything.
struct ShellContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  PagePermissions permissions;
  // The asset store: set-up once at start, then a look-up per page request
  // (the request's path, as the web view sends it).
  std::function<void()> asset_setup;
  std::function<std::optional<AssetResponse>(std::string_view path)> serve_asset;
  // Raw RGBA pixels of the default window icon, rows from the top.
  std::vector<unsigned char> default_icon_rgba;
  int default_icon_size = 0;
};

// Settles one page call exactly once, from any thread. A call whose last
// responder goes away unsettled is refused, so no page promise waits forever.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, json::Value value)>;
  Responder(std::string command, Deliver deliver);

  void resolve(json::Value value) const { settle(true, std::move(value)); }
  void reject(json::Value value) const { settle(false, std::move(value)); }

 private:
  struct State;
  void settle(bool ok, json::Value value) const;
  std::shared_ptr<State> state_;
};

class WindowHandle {
 public:
  WindowHandle(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  // Each may be called from any thread; the work is done on the main thread.
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> show() const;
  // `startup_id`: the startup-notification id (X11) or activation token
  // (Wayland) of the player's action that asks for the window, where there is
  // one; the desktop may refuse the focus to a request without.
  std::expected<void, std::string> set_focus(std::string startup_id = {}) const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> close() const;
  bool is_visible() const;
  // Runs a script in the window's page.
  std::expected<void, std::string> eval(std::string script) const;

 private:
  App* app_;
  std::string label_;
};

// Tray icon and menu.
struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  std::vector<TrayMenuItem> submenu;  // non-empty: a submenu titled `text`
  static TrayMenuItem separator() { return {}; }
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayConfig {
  std::string id;
  std::vector<unsigned char> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
};

class AppHandle;
using TrayIconHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;
using TrayMenuHandler = std::function<void(const AppHandle&, std::string_view id)>;

// A command call of the page, as the dispatcher receives it.
struct CommandCall {
  std::string name;
  json::Value args;  // an object
  std::string window_label;
  Responder responder;
};

// A cheap, copyable handle on the running application, valid on every thread
// for as long as the process runs.
class AppHandle {
 public:
  explicit AppHandle(App* app) : app_(app) {}

  // The window `label` when it exists and carries one web view of that label.
  std::optional<WindowHandle> get_window(std::string_view label) const;
  // Sends an event to every page; from any thread.
  void emit(std::string_view event, const json::Value& payload) const;
  // Ends the application with `status` once control is back in the event loop.
  void exit(int status) const;
  void run_on_main_thread(std::function<void()> work) const;
  // Starts `task` detached on the async runtime.
  void spawn(std::function<void()> task) const;

  std::expected<void, std::string> create_tray(TrayConfig config, TrayIconHandler on_icon,
                                               TrayMenuHandler on_menu) const;
  std::expected<void, std::string> open_url(std::string_view url) const;

  template <class T>
  void manage(std::shared_ptr<T> state) const {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  // The state registered for T, or nullptr.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  const Identity& identity() const;

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  App* app_;
};

// Answers whether it took the call; a call it does not take is refused with
// "Command <name> not found".
using CommandDispatcher = std::function<bool(const AppHandle&, CommandCall&)>;
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;

// The built application; run() gives the main thread to its event loop.
class Application {
 public:
  explicit Application(std::unique_ptr<App> app);
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  ~Application();
  // Runs until the application exits; answers the exit status.
  int run();

 private:
  std::unique_ptr<App> app_;
};

class Builder {
 public:
  Builder& register_opener(bool link_handling);
  Builder& setup(SetupHook hook);
  Builder& dispatcher(CommandDispatcher dispatcher);
  // The application on the backend this program was linked with.
  std::expected<Application, std::string> build(ShellContext context);

 private:
  bool opener_ = false;
  bool link_handling_ = false;
  SetupHook setup_;
  CommandDispatcher dispatcher_;
};

// "invalid args `<key>` for command `<command>`: <message>", the text of a call
// whose argument cannot be read.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view message);

// The argument `key` of a call, read as T. A missing key fails with
// "command <command> missing required key <key>" unless T is optional, which
// also takes null as absent.
template <class T>
std::expected<T, std::string> read_arg(const json::Value& args, std::string_view command,
                                       std::string_view key) {
  const json::Value* value = args.find(key);
  if (json::detail::is_optional<T>::value && value && value->is_null()) return T{};
  if (!value) {
    if constexpr (json::detail::is_optional<T>::value) return T{};
    return std::unexpected(invalid_args(command, key,
                                        "command " + std::string(command) +
                                            " missing required key " + std::string(key)));
  }
  auto read = json::from_value<T>(*value);
  if (!read) return std::unexpected(invalid_args(command, key, read.error().text()));
  return std::move(*read);
}

// The page scripts the shell adds to every page of its own: the page interface
// object, then the opener's part of it. `key` is the per-run call key.
std::vector<std::string> page_scripts(std::string_view key, std::string_view window_label,
                                      bool opener, bool link_handling);

}  // namespace pellmora::shell
