/*
 * Implements the shell's application object and the bridge between its pages and native handlers.
 * Each page gets host scripts that carry a random per-run key. on_page_message drops any message
 * that does not begin with that key and parses the rest with read_call. It handles drag and shown
 * itself; any other command is wrapped in a Responder and passed to serve_call, and is held back
 * until on_ready has run the setup hook. serve_call checks "plugin:" commands against the page
 * permissions and serves them in serve_service or serve_window; other commands go to the
 * dispatcher, and only from the local page in window "main". Handles either queue their work on
 * the main thread with post or wait for it there with run_sync, and events are batched under
 * events_mutex_ and delivered by a single posted task.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/json/writer.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/app.hpp"
#include "platform/text/text.hpp"

namespace pellmora::shell {

extern const std::string_view kHostScript;    // host.js
extern const std::string_view kOpenerScript;  // opener.js

namespace {

// Fills 16 bytes from getrandom, adding up partial reads, and returns them as 32 lowercase hex
// digits, high nibble first; e.g. the byte 0x3f becomes "3f".
std::string random_key() {
  unsigned char bytes[16] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // A return of 0, or a failure with EINTR, matches neither branch, so the loop simply calls
    // getrandom again.
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // getrandom missing or refused: the kernel's device instead, and no
      // bridge at all rather than one with a guessable key.
      const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      // The fd >= 0 test makes a failed open skip this loop; filled then stays short and the exit
      // below is taken.
      while (fd >= 0 && filled < sizeof bytes) {
        const ssize_t got = ::read(fd, bytes + filled, sizeof bytes - filled);
        if (got > 0)
          filled += static_cast<std::size_t>(got);
        else if (got == 0 || errno != EINTR)
          break;
      }
      if (fd >= 0) ::close(fd);
      // If the device filled every byte, the outer loop ends normally; if not, the process ends at
      // once through _Exit, which runs no destructors.
      if (filled < sizeof bytes) {
        std::fprintf(stderr, "no random numbers for the page bridge's key\n");
        std::_Exit(101);
      }
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  // For each byte, b >> 4 picks the high nibble and b & 15 the low one, so 0xa7 gives 'a' and then
  // '7'.
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

// A page is Local only when its URI is exactly kAppOrigin or has '/' right after it; a URI that
// merely begins with those characters and goes on with anything else counts as Remote.
bool is_local_page(std::string_view uri) {
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  return uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/';
}

// Accepts only non-empty names made of ASCII letters, digits and - / : _; a single other byte,
// non-ASCII ones included, rejects the whole name.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string not_allowed(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// host.js writes every message with the key as its first member, in
// JSON.stringify's form: {"key":"<key>","cmd":...,"args":{...}}, or "drag" or
// "shown" in place of the command. Comparing those first bytes is all a page
// without the key can make the shell do, however large the rest of its
// message is.
bool carries_key(std::string_view message, std::string_view key) {
  // The message's very first bytes must be this opening, then the key, then a closing quote. The
  // quote check stops a message whose key only begins with ours, e.g. our key plus more hex
  // digits, from passing.
  constexpr std::string_view kOpening = R"({"key":")";
  if (!message.starts_with(kOpening)) return false;
  message.remove_prefix(kOpening.size());
  return message.starts_with(key) && message.substr(key.size()).starts_with('"');
}

// drag and shown become true only for a boolean true. cmd is set only by a string "cmd" member.
// args stays an empty object unless an object "args" was read in full.
struct PageCall {
  bool drag = false;
  bool shown = false;  // the page's first screen is on screen
  std::optional<std::string> cmd;
  json::Value args = json::Value(json::Object{});
};

// Reads a message that carries the key. A message that cannot be read is
// still a call of our own page, so the failure is the text of its answer:
// the shell's invalid-argument text when it lies in an argument.
// Reads the object that comes next, handing `on_member` each member's name
// with the reader placed before its value.
template <class OnMember>
json::Result<void> read_members(json::TextReader& reader, OnMember&& on_member) {
  // next_key yields false at the end of the object. before_value must run before on_member reads
  // the value, and the first failure from either step ends the loop and the whole map read.
  return reader.read_map("a map", [&](json::TextReader::MapAccess& map) -> json::Result<void> {
    std::string name;
    for (;;) {
      auto more = map.next_key(name);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto c = map.before_value(); !c) return c;
      if (auto r = on_member(name); !r) return r;
    }
  });
}

// Reads the message in one pass, skipping unknown members such as "key". An error inside "args"
// can name the command only if "cmd" was already read; with "args" first, the same error gives the
// generic text.
std::expected<PageCall, std::string> read_call(std::string_view message) {
  json::TextReader reader(message, true);
  PageCall call;
  std::optional<std::string> failed_argument;

  auto read_args = [&]() -> json::Result<void> {
    // Arguments that are no object count as none.
    if (reader.peek_value() != '{') {
      json::Value ignored;
      return reader.read_any(ignored);
    }
    json::ObjectBuilder members;
    auto read = read_members(reader, [&](std::string& name) -> json::Result<void> {
      // failed_argument names the member whose value is being read and goes back to "args" once
      // that value is read. So a bad value names its own member, and a fault between members names
      // "args".
      failed_argument = name;
      json::Value value;
      if (auto v = reader.read_any(value); !v) return v;
      failed_argument = "args";
      members.add(std::move(name), std::move(value));
      return {};
    });
    // call.args is replaced only after the whole object has been read, so a failed read leaves it
    // the empty object.
    if (read) call.args = json::Value(members.take());
    return read;
  };

  auto read = read_members(reader, [&](std::string& name) -> json::Result<void> {
    if (name == "cmd") {
      std::string cmd;
      if (auto r = reader.read_string(cmd); !r) return r;
      call.cmd = std::move(cmd);
    } else if (name == "args") {
      // Set before the read and cleared after it succeeds. A failure inside args therefore keeps a
      // name here, while a failure in any other member leaves it empty.
      failed_argument = "args";
      if (auto r = read_args(); !r) return r;
      failed_argument.reset();
    } else if (name == "drag" || name == "shown") {
      json::Value flag;
      if (auto r = reader.read_any(flag); !r) return r;
      (name == "drag" ? call.drag : call.shown) = flag.is_bool() && flag.as_bool();
    } else {
      return reader.skip_value();
    }
    return {};
  });
  // end() turns any bytes left after the top-level object into a failure.
  if (read) read = reader.end();
  // A message with no command, and with neither drag nor shown true, fails as a missing "cmd"
  // field; {"key":"…","drag":false} is one such message.
  if (read && !call.drag && !call.shown && !call.cmd) read = json::fail(json::missing_field("cmd"));
  if (!read) {
    // E.g. "cmd":"x" followed by "args":{"a":[} fails while failed_argument is "a", which gives
    // "invalid args `a` for command `x`: …".
    if (failed_argument && call.cmd)
      return std::unexpected(invalid_args(*call.cmd, *failed_argument, read.error().text()));
    return std::unexpected("invalid call message: " + read.error().text());
  }
  return call;
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(message);
}

// The host script always comes first, with every __HOST_KEY__ and __HOST_WINDOW_LABEL__ replaced.
// The opener script follows only when opener is set, with __HOST_LINK_HANDLING__ replaced by the
// literal true or false.
std::vector<std::string> page_scripts(std::string_view key, std::string_view window_label,
                                      bool opener, bool link_handling) {
  std::vector<std::string> scripts;
  scripts.push_back(
      text::replace_all(text::replace_all(std::string(kHostScript), "__HOST_KEY__", key),
                        "__HOST_WINDOW_LABEL__", window_label));
  if (opener)
    scripts.push_back(text::replace_all(std::string(kOpenerScript), "__HOST_LINK_HANDLING__",
                                        link_handling ? "true" : "false"));
  return scripts;
}

// ---- Responder ----

struct Responder::State {
  // Every copy of a Responder shares this one state. settled flips to true through exchange, so
  // whichever of settle or the destructor gets there first delivers, and every later attempt does
  // nothing.
  std::string command;
  Deliver deliver;
  std::atomic<bool> settled{false};
  // Runs when the last copy goes away; if no copy settled the call, the page gets a rejection
  // naming the command.
  ~State() {
    if (!settled.exchange(true))
      deliver(false, json::Value("Command " + command + " ended without an answer"));
  }
};

// Each call gets a fresh State, so later copies, such as the one stored in the queued serve
// closure or in a CommandCall, all share one settled flag.
Responder::Responder(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

void Responder::settle(bool ok, json::Value value) const {
  if (!state_->settled.exchange(true)) state_->deliver(ok, std::move(value));
}

// ---- handles ----

namespace {

// A window operation runs on the main thread; the caller learns only whether
// the window exists.
std::expected<void, std::string> post_window_op(App* app, const std::string& label,
                                                void (Backend::*op)(std::string_view)) {
  // Only the window's existence is checked synchronously. The operation is queued and runs later
  // without checking again, so success means only that the window existed at the check.
  if (!app->has_window(label)) return std::unexpected("window not found");
  app->post([app, label, op] { (app->backend().*op)(label); });
  return {};
}

}  // namespace

std::expected<void, std::string> WindowHandle::hide() const {
  return post_window_op(app_, label_, &Backend::hide);
}
std::expected<void, std::string> WindowHandle::show() const {
  return post_window_op(app_, label_, &Backend::show);
}
std::expected<void, std::string> WindowHandle::set_focus(std::string startup_id) const {
  if (!app_->has_window(label_)) return std::unexpected("window not found");
  app_->post([app = app_, label = label_, startup_id = std::move(startup_id)] {
    app->backend().focus(label, startup_id);
  });
  return {};
}
std::expected<void, std::string> WindowHandle::minimize() const {
  return post_window_op(app_, label_, &Backend::minimize);
}
std::expected<void, std::string> WindowHandle::close() const {
  return post_window_op(app_, label_, &Backend::close);
}
bool WindowHandle::is_visible() const {
  // The existence check and the state read run in one main-thread task, so the window cannot go
  // away between them. has_window's own run_sync runs inline there, and a missing window reads as
  // not visible.
  bool visible = false;
  app_->run_sync(
      [&] { visible = app_->has_window(label_) && app_->backend().state(label_).visible; });
  return visible;
}
std::expected<void, std::string> WindowHandle::eval(std::string script) const {
  if (!app_->has_window(label_)) return std::unexpected("window not found");
  app_->post([app = app_, label = label_, script = std::move(script)] {
    app->backend().eval(label, script);
  });
  return {};
}

// The handle only records the label; each of its methods checks again that the window exists.
std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  if (!app_->has_window(label)) return std::nullopt;
  return WindowHandle(app_, std::string(label));
}
void AppHandle::emit(std::string_view event, const json::Value& payload) const {
  app_->emit(event, payload);
}
void AppHandle::exit(int status) const {
  app_->exit(status);
}
void AppHandle::run_on_main_thread(std::function<void()> work) const {
  app_->post(std::move(work));
}
void AppHandle::spawn(std::function<void()> task) const {
  runtime::spawn(std::move(task));
}
std::expected<void, std::string> AppHandle::create_tray(TrayConfig config, TrayIconHandler on_icon,
                                                        TrayMenuHandler on_menu) const {
  return app_->create_tray(std::move(config), std::move(on_icon), std::move(on_menu));
}
std::expected<void, std::string> AppHandle::open_url(std::string_view url) const {
  return app_->open_url(url);
}
void AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) const {
  app_->manage(type, std::move(state));
}
std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  return app_->state(type);
}
const Identity& AppHandle::identity() const {
  return app_->context().identity;
}

// ---- App ----

App::App(ShellContext context, std::unique_ptr<Backend> backend, SetupHook setup,
         CommandDispatcher dispatcher, bool opener, bool link_handling)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      setup_(std::move(setup)),
      dispatcher_(std::move(dispatcher)),
      opener_(opener),
      link_handling_(link_handling),
      key_(random_key()),
      main_thread_(std::this_thread::get_id()) {}

// Passes *this so that the backend can call back into the App while it runs its loop.
int App::run() {
  return backend_->run(*this);
}

// On the main thread the work runs inline, because posting and then waiting there would never
// return. Elsewhere the caller blocks on the future, and that wait is what keeps the captured
// references to work and done valid.
void App::run_sync(const std::function<void()>& work) {
  if (on_main_thread()) {
    work();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

// windows_ is read only on the main thread; run_sync carries the look-up there from any other
// thread.
bool App::has_window(std::string_view label) {
  bool found = false;
  run_sync([&] { found = windows_.find(label) != windows_.end(); });
  return found;
}

// Creates the configured windows in order, and any window that fails ends the process at once, as
// does a failed setup hook. Asset setup runs next, then the hook. Only after both does setup_done_
// open the bridge to commands.
void App::on_ready() {
  for (const WindowConfig& window : context_.windows) {
    auto created = backend_->create_window(
        window, page_scripts(key_, window.label, opener_, link_handling_), context_);
    if (!created) {
      std::fprintf(stderr, "error while running the application: %s\n", created.error().c_str());
      std::fflush(stderr);
      std::_Exit(101);
    }
    // Recorded before the setup hook runs, so that the hook's get_window and window handles find
    // these windows.
    windows_.insert(window.label);
  }
  if (context_.asset_setup) context_.asset_setup();
  if (setup_) {
    auto result = setup_(AppHandle(this));
    if (!result) {
      std::fprintf(stderr, "error while running the application: setup failed: %s\n",
                   result.error().c_str());
      std::fflush(stderr);
      std::_Exit(101);
    }
  }
  setup_done_ = true;
  // Runs the calls that on_page_message held back, in the order they arrived.
  for (auto& work : waiting_for_setup_) work();
  waiting_for_setup_.clear();
}

void App::on_page_message(std::string_view window_label, std::string_view page_uri,
                          std::string_view message, std::function<void(std::string)> reply) {
  // A message without the key gets no reply, so whatever sent it is never answered.
  if (!carries_key(message, key_)) return;  // not ours: no answer
  auto call = read_call(message);
  if (!call) {
    // A keyed message that cannot be read is answered at once as {"err": text}, without a
    // Responder.
    reply(json::to_compact(json::Value(json::Object{{"err", json::Value(call.error())}})));
    return;
  }
  if (call->drag) {
    backend_->start_drag(window_label);
    reply(R"({"ok":null})");
    return;
  }
  // The shell's own word, no command: nothing for the permissions to weigh,
  // and nothing that waits for the setup hook, since the window shows the
  // page from then on whatever the launcher does.
  if (call->shown) {
    backend_->page_shown(window_label);
    reply(R"({"ok":null})");
    return;
  }
  const CallOrigin origin = is_local_page(page_uri) ? CallOrigin::Local : CallOrigin::Remote;

  // Wraps the result as {"ok":value} or {"err":value} and posts reply to the main thread, so a
  // Responder settled on a worker thread still replies from the main thread.
  Responder responder(*call->cmd, [this, reply = std::move(reply)](bool ok, json::Value value) {
    json::Value answer(json::Object{{ok ? "ok" : "err", std::move(value)}});
    std::string text = json::to_compact(answer);
    post([reply, text = std::move(text)]() mutable { reply(std::move(text)); });
  });
  std::string label(window_label);
  auto serve = [this, label, origin, name = std::move(*call->cmd),
                arguments = std::move(call->args), responder]() mutable {
    serve_call(label, origin, std::move(name), std::move(arguments), std::move(responder));
  };
  // Before setup is done, the call and its Responder copy wait in waiting_for_setup_; drag and
  // shown were already handled above without waiting.
  if (!setup_done_) {
    waiting_for_setup_.push_back(std::move(serve));
    return;
  }
  serve();
}

void App::serve_call(std::string_view window_label, CallOrigin origin, std::string cmd,
                     json::Value args, Responder responder) {
  try {
    if (cmd.starts_with("plugin:")) {
      bool allowed;
      {
        std::lock_guard lock(permissions_mutex_);
        // Any matching grant allows the call; an empty list means refused. The check reads
        // context_.permissions while holding permissions_mutex_.
        allowed = !context_.permissions.check(cmd, window_label, window_label, origin).empty();
      }
      if (!allowed) {
        responder.reject(not_allowed(cmd));
        return;
      }
      serve_service(window_label, cmd, args, responder);
      return;
    }
    // The program's own commands start games and downloads: only the
    // application's own page in the window "main" may call them.
    if (origin != CallOrigin::Local || window_label != "main") {
      responder.reject(not_allowed(cmd));
      return;
    }
    CommandCall call{cmd, std::move(args), std::string(window_label), responder};
    // With no dispatcher, or one that returns false, the call is refused as "not found". When the
    // dispatcher returns true the call is its to settle, and if it never settles it, the
    // Responder's destructor does.
    if (!dispatcher_ || !dispatcher_(AppHandle(this), call))
      responder.reject("Command " + cmd + " not found");
  } catch (const std::exception& e) {
    // An exception from the dispatcher or from a service becomes a rejection; if the call was
    // already settled, the settled flag drops this one.
    responder.reject(std::string("internal error: ") + e.what());
  } catch (...) {
    responder.reject("internal error");
  }
}

void App::serve_service(std::string_view window_label, const std::string& cmd,
                        const json::Value& args, const Responder& responder) {
  // Splits "plugin:<service>|<command>" at the first bar, e.g. "plugin:window|is_visible" gives
  // "window" and "is_visible". A name with no bar gives an empty command, which no branch accepts.
  const std::string_view rest = std::string_view(cmd).substr(std::string_view("plugin:").size());
  const auto bar = rest.find('|');
  const std::string_view service = rest.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? "" : rest.substr(bar + 1);

  if (service == "event") {
    if (command == "listen" || command == "emit" || command == "emit_to") {
      auto event = read_arg<std::string>(args, command, "event");
      if (!event) return responder.reject(event.error());
      if (!valid_event_name(*event))
        return responder.reject(invalid_args(
            command, "event",
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
      // listen only hands out increasing ids from next_listener_id_ and records nothing; unlisten
      // below does nothing but answer.
      if (command == "listen") return responder.resolve(json::Value(next_listener_id_++));
      const json::Value* payload = args.find("payload");
      // Both emit and emit_to go through App::emit to every page, and no target argument is read.
      emit(*event, payload ? *payload : json::Value());
      return responder.resolve(json::Value());
    }
    if (command == "unlisten") return responder.resolve(json::Value());
  } else if (service == "window") {
    return serve_window(window_label, command, args, responder);
  } else if (service == "opener" && command == "open_url") {
    auto url = read_arg<std::string>(args, command, "url");
    if (!url) return responder.reject(url.error());
    auto program = read_arg<std::optional<std::string>>(args, command, "with");
    if (!program) return responder.reject(program.error());
    // The URL, and the program named by "with" when there is one, must pass may_open_url; a
    // refusal names both, e.g. "Not allowed to open url x with y".
    if (!context_.permissions.may_open_url(*url, *program))
      return responder.reject("Not allowed to open url " + *url +
                              (*program ? " with " + **program : std::string()));
    auto opened = backend_->open_url(*url);
    if (!opened) return responder.reject(opened.error());
    return responder.resolve(json::Value());
  } else if (service == "app") {
    const Identity& id = context_.identity;
    if (command == "name") return responder.resolve(json::Value(id.product_name));
    if (command == "version") return responder.resolve(json::Value(id.version));
    if (command == "identifier") return responder.resolve(json::Value(id.identifier));
    if (command == "shell_version") return responder.resolve(json::Value("0.1.0"));
    if (command == "bundle_type") return responder.resolve(json::Value());
  }
  // Reached by an unknown service, an unknown event or app command, and any opener command other
  // than open_url.
  responder.reject("Command " + cmd + " is not supported by this shell");
}

void App::serve_window(std::string_view window_label, std::string_view command,
                       const json::Value& args, const Responder& responder) {
  // An optional "label" picks another window, and null or absent means the calling window, so any
  // command below can act on any existing window that the page names.
  auto named = read_arg<std::optional<std::string>>(args, command, "label");
  if (!named) return responder.reject(named.error());
  const std::string label = named->value_or(std::string(window_label));
  // Answered before the window look-up, so a label naming no window does not make it fail; it
  // lists the windows that were created and not yet destroyed.
  if (command == "get_all_windows") {
    json::Array labels;
    for (const auto& l : windows_) labels.emplace_back(l);
    return responder.resolve(json::Value(std::move(labels)));
  }
  const WindowConfig* config = nullptr;
  // If several configs share a label, the last one wins. The window must also still be in
  // windows_, so a configured window that was already destroyed is not found.
  for (const auto& w : context_.windows)
    if (w.label == label) config = &w;
  if (!config || windows_.find(label) == windows_.end())
    return responder.reject("window not found");

  if (command == "hide") {
    backend_->hide(label);
  } else if (command == "show") {
    backend_->show(label);
  } else if (command == "minimize") {
    backend_->minimize(label);
  } else if (command == "close") {
    backend_->close(label);
  } else if (command == "set_focus") {
    backend_->focus(label, {});
  } else if (command == "internal_toggle_maximize") {
    // The window cannot be resized, so there is nothing to maximize.
  } else {
    // Every query below reads this single snapshot. Inner and outer size are the same width and
    // height, and inner and outer position the same x and y.
    const WindowState s = backend_->state(label);
    auto size = [](int w, int h) {
      return json::Value(json::Object{{"width", json::Value(w)}, {"height", json::Value(h)}});
    };
    auto position = [](int x, int y) {
      return json::Value(json::Object{{"x", json::Value(x)}, {"y", json::Value(y)}});
    };
    if (command == "is_visible") return responder.resolve(json::Value(s.visible));
    if (command == "is_focused") return responder.resolve(json::Value(s.focused));
    if (command == "is_minimized") return responder.resolve(json::Value(s.minimized));
    // These are fixed answers rather than state read from the backend.
    if (command == "is_maximized" || command == "is_fullscreen" || command == "is_always_on_top")
      return responder.resolve(json::Value(false));
    if (command == "is_decorated") return responder.resolve(json::Value(config->decorations));
    if (command == "is_resizable") return responder.resolve(json::Value(config->resizable));
    if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable" ||
        command == "is_enabled")
      return responder.resolve(json::Value(true));
    if (command == "title") return responder.resolve(json::Value(config->title));
    if (command == "scale_factor") return responder.resolve(json::Value(s.scale_factor));
    if (command == "inner_size" || command == "outer_size")
      return responder.resolve(size(s.width, s.height));
    if (command == "inner_position" || command == "outer_position")
      return responder.resolve(position(s.x, s.y));
    return responder.reject("Command plugin:window|" + std::string(command) +
                            " is not supported by this shell");
  }
  // Reached only by the five actions and internal_toggle_maximize; every query branch above
  // returns by itself.
  responder.resolve(json::Value());
}

std::optional<AssetResponse> App::on_asset_request(std::string_view path) {
  // With no asset store the answer is nullopt for every path.
  if (!context_.serve_asset) return std::nullopt;
  return context_.serve_asset(path);
}

void App::on_window_destroyed(std::string_view label) {
  auto it = windows_.find(label);
  // An unknown label is ignored, but the emptiness check below still runs.
  if (it != windows_.end()) windows_.erase(it);
  // Closing the last window ends the program.
  if (windows_.empty()) exit(0);
}

void App::on_tray_icon_event(const TrayIconEvent& event) {
  // Events that arrive before create_tray has stored a handler are dropped.
  if (tray_icon_) tray_icon_(AppHandle(this), event);
}

void App::on_tray_menu_event(std::string_view id) {
  if (tray_menu_) tray_menu_(AppHandle(this), id);
}

void App::exit(int status) {
  // Posted, so the backend quits only once control is back in the event loop, after the current
  // handler returns.
  post([this, status] { backend_->quit(status); });
}

// Events queue up and go to the pages in order; a burst (one progress event
// per received chunk) reaches the page in one hand-over instead of one each.
void App::emit(std::string_view event, const json::Value& payload) {
  // The payload is serialised on the caller's thread, before the lock is taken.
  Backend::Event e{std::string(event), json::to_compact(payload)};
  std::lock_guard lock(events_mutex_);
  pending_events_.push_back(std::move(e));
  // At most one flush task is pending at a time: the flag stays true until that task has taken the
  // queue, so events emitted meanwhile join its batch. E.g. three emits before the loop runs make
  // one task that delivers all three in order.
  if (events_flush_posted_) return;
  events_flush_posted_ = true;
  post([this] {
    std::vector<Backend::Event> batch;
    {
      std::lock_guard lock(events_mutex_);
      // The batch is taken under the lock but delivered after the lock is released, so an emit
      // made during delivery starts a new batch instead of waiting on the mutex.
      batch.swap(pending_events_);
      events_flush_posted_ = false;
    }
    backend_->deliver_events(batch);
  });
}

std::expected<void, std::string> App::create_tray(TrayConfig config, TrayIconHandler on_icon,
                                                  TrayMenuHandler on_menu) {
  std::expected<void, std::string> result;
  // The handlers are stored on the main thread before the backend creates the tray, and they stay
  // set even if creation fails.
  run_sync([&] {
    tray_icon_ = std::move(on_icon);
    tray_menu_ = std::move(on_menu);
    result = backend_->create_tray(config);
  });
  return result;
}

std::expected<void, std::string> App::open_url(std::string_view url) {
  std::expected<void, std::string> result;
  run_sync([&] { result = backend_->open_url(url); });
  return result;
}

void App::manage(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(state_mutex_);
  // Registering a type again replaces its earlier state; holders of the old shared_ptr keep that
  // object alive.
  states_.insert_or_assign(type, std::move(state));
}

std::shared_ptr<void> App::state(std::type_index type) {
  std::lock_guard lock(state_mutex_);
  auto it = states_.find(type);
  // A type never registered gives nullptr.
  return it == states_.end() ? nullptr : it->second;
}

}  // namespace pellmora::shell
