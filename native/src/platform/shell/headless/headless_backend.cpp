// The shell without a display, for tests: it plays the page through JSON
// lines on standard input and reports what a screen would show (answers,
// events, window operations, scripts, the exit) as JSON lines on standard
// output. The shell's own logic above it is the real one.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/crypto/sha256.hpp"
#include "platform/json/record.hpp"
#include "platform/shell/backend.hpp"
#include "platform/text/text.hpp"

namespace pellmora::shell {
namespace {

struct HeadlessWindow {
  WindowConfig config;
  bool visible = true;
  bool focused = true;
  bool minimized = false;
};

class HeadlessBackend : public Backend {
 public:
  // Stores the host, calls on_ready, then starts a detached thread that posts each non-empty line
  // of standard input as a work item. The calling thread runs those items one at a time until quit
  // is called, or until input has ended and the queue is empty. It returns the status given to the
  // first quit, or 0 if quit was never called.
  int run(BackendHost& host) override {
    host_ = &host;
    host.on_ready();
    std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        // The line is captured by copy because getline overwrites the same buffer on the next
        // pass.
        post([this, line] { handle_line(line); });
      }
      // End of input ends the driver once the work already queued is done.
      std::lock_guard lock(mutex_);
      input_ended_ = true;
      ready_.notify_all();
    }).detach();
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || done_ || input_ended_; });
        // done_ stops the loop even with work still queued. input_ended_ stops it only once the
        // queue is empty, so items posted by earlier work still run.
        if (done_ || queue_.empty()) break;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so the work may call post or quit without deadlocking on mutex_.
      work();
    }
    std::fflush(stdout);
    return status_;
  }

  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

  // Prints {"exit":status} before stopping the loop. Only the first quit's status is returned by
  // run, though every call prints its own line.
  void quit(int status) override {
    json::Value line(json::Object{{"exit", json::Value(status)}});
    print(line);
    quit_silently(status);
  }

  // A second window with the same label replaces the first. The window starts focused only when it
  // is both visible and asked for focus. No output line is printed.
  std::expected<void, std::string> create_window(const WindowConfig& config,
                                                 const std::vector<std::string>&,
                                                 const ShellContext&) override {
    HeadlessWindow w;
    w.config = config;
    w.visible = config.visible;
    w.focused = config.visible && config.focus;
    windows_[config.label] = w;
    return {};
  }

  // Unknown labels are ignored without output. The printed line names only the operation, not the
  // window.
  void hide(std::string_view label) override {
    if (auto* w = find(label)) {
      w->visible = false;
      w->focused = false;
      window_line("hide");
    }
  }
  void show(std::string_view label) override {
    if (auto* w = find(label)) {
      w->visible = true;
      w->minimized = false;
      window_line("show");
    }
  }
  void focus(std::string_view label, std::string_view) override {
    if (auto* w = find(label)) {
      w->focused = true;
      window_line("focus");
    }
  }
  void minimize(std::string_view label) override {
    if (auto* w = find(label)) {
      w->minimized = true;
      w->focused = false;
      window_line("minimize");
    }
  }
  // The window line is printed and the entry erased before the host hears that the window is gone.
  void close(std::string_view label) override {
    if (find(label)) {
      window_line("close");
      windows_.erase(std::string(label));
      host_->on_window_destroyed(label);
    }
  }
  void start_drag(std::string_view) override {}
  void page_shown(std::string_view) override {}  // no screen, no first look
  // An unknown label yields a default-constructed WindowState.
  WindowState state(std::string_view label) override {
    WindowState s;
    if (auto* w = find(label)) {
      s.visible = w->visible;
      s.focused = w->focused;
      s.minimized = w->minimized;
      s.width = static_cast<int>(w->config.width);
      s.height = static_cast<int>(w->config.height);
    }
    return s;
  }
  void eval(std::string_view label, std::string_view script) override {
    if (find(label)) print(json::Value(json::Object{{"eval", json::Value(script)}}));
  }
  // Each event's payload is parsed as JSON. A payload that does not parse is printed as a
  // default-constructed value.
  void deliver_events(const std::vector<Event>& events) override {
    for (const Event& e : events) {
      auto value = json::parse(e.payload);
      print(json::Value(json::Object{{"event", json::Value(e.name)},
                                     {"payload", value ? *value : json::Value()}}));
    }
  }
  // Only the buffer length is checked, at four bytes per pixel. For example, a 32 by 32 icon needs
  // exactly 4096 bytes. Nothing is printed.
  std::expected<void, std::string> create_tray(const TrayConfig& config) override {
    if (config.icon_rgba.size() !=
        static_cast<std::size_t>(config.icon_width) * config.icon_height * 4)
      return std::unexpected("the tray icon's pixels do not match its size");
    return {};
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    print(json::Value(json::Object{{"open_url", json::Value(url)}}));
    return {};
  }

 private:
  HeadlessWindow* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;
  }

  // The first status sticks: later calls set done_ again but leave status_ alone.
  void quit_silently(int status) {
    std::lock_guard lock(mutex_);
    if (!done_) status_ = status;
    done_ = true;
    ready_.notify_all();
  }

  // Flushes after every line, so a reader on the pipe sees each answer as soon as it is written.
  void print(const json::Value& line) {
    const std::string text = json::to_compact(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  void window_line(std::string_view op) {
    print(json::Value(json::Object{{"window", json::Value(op)}}));
  }

  // Returns the fallback when the member is missing or is not a string.
  static std::string text_member(const json::Value& v, std::string_view key, std::string fallback) {
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->as_string() : fallback;
  }

  // Hands a page message to the shell; its answer is printed with the line's id.
  void page_message(const json::Value& in, const json::Value& id_value,
                    const std::string& message) {
    // Missing members default to the "main" window and a local origin. Any origin other than
    // "remote" gets the app's own origin.
    const std::string label = text_member(in, "window", "main");
    const std::string origin = text_member(in, "origin", "local");
    const std::string uri = origin == "remote" ? "https://remote.invalid/index.html"
                                               : std::string(kAppOrigin) + "/index.html";
    // The reply's members follow the line's id. A reply that is not a JSON object yields just
    // {"id":...}.
    host_->on_page_message(label, uri, message, [this, id_value](std::string reply) {
      auto answer = json::parse(reply);
      json::Object out{{"id", id_value}};
      if (answer && answer->is_object())
        for (auto& member : answer->as_object()) out.push_back(member);
      print(json::Value(std::move(out)));
    });
  }

  void handle_line(const std::string& line) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) {
      print(json::Value(json::Object{{"error", json::Value("unreadable input line")}}));
      return;
    }
    const json::Value& in = *parsed;
    const json::Value* id = in.find("id");
    const json::Value id_value = id ? *id : json::Value();

    if (const json::Value* cmd = in.find("cmd")) {
      const json::Value* key_flag = in.find("key");
      // The call key is left out only for an explicit "key": false. A missing key, true, or any
      // non-boolean value keeps it.
      const bool with_key = !(key_flag && key_flag->is_bool() && !key_flag->as_bool());
      const json::Value* args = in.find("args");
      // The members in the order host.js writes them.
      json::Object message;
      if (with_key) message.emplace_back("key", json::Value(host_->call_key()));
      message.emplace_back("cmd", *cmd);
      // Without "args", the message carries an empty object.
      message.emplace_back("args", args ? *args : json::Value(json::Object{}));
      page_message(in, id_value, json::to_compact(json::Value(std::move(message))));
      return;
    }
    // A message exactly as a page would post it, read by nothing before the
    // shell; "__HOST_KEY__" stands for the call key, as in host.js.
    if (const json::Value* raw = in.find("raw"); raw && raw->is_string()) {
      page_message(in, id_value,
                   text::replace_all(raw->as_string(), "__HOST_KEY__", host_->call_key()));
      return;
    }
    // Only the status, MIME type, size and SHA-256 hex digest of a served asset are printed, never
    // its bytes. An asset that is not served gives status 404.
    if (const json::Value* asset = in.find("asset"); asset && asset->is_string()) {
      auto served = host_->on_asset_request(asset->as_string());
      json::Object out{{"id", id_value}};
      if (!served) {
        out.emplace_back("status", json::Value(404));
      } else {
        crypto::Sha256 digest;
        digest.update(
            {reinterpret_cast<const std::uint8_t*>(served->bytes.data()), served->bytes.size()});
        const auto hash = digest.finish();
        out.emplace_back("status", json::Value(200));
        out.emplace_back("mime", json::Value(served->mime_type));
        out.emplace_back("bytes", json::Value(static_cast<std::uint64_t>(served->bytes.size())));
        out.emplace_back("sha256", json::Value(crypto::to_hex(hash)));
      }
      print(json::Value(std::move(out)));
      return;
    }
    // "menu" forwards the "item" id, or an empty id if absent. Any other string is a click. An
    // unknown or missing button counts as left, and any state other than "down" counts as up.
    if (const json::Value* tray = in.find("tray"); tray && tray->is_string()) {
      if (tray->as_string() == "menu") {
        host_->on_tray_menu_event(text_member(in, "item", ""));
        return;
      }
      TrayIconEvent e;
      e.kind = TrayIconEvent::Kind::Click;
      const std::string button = text_member(in, "button", "left");
      e.button = button == "right"    ? MouseButton::Right
                 : button == "middle" ? MouseButton::Middle
                                      : MouseButton::Left;
      e.state = text_member(in, "state", "up") == "down" ? ButtonState::Down : ButtonState::Up;
      host_->on_tray_icon_event(e);
      return;
    }
    // Reached by an object that has none of "cmd", a string "raw", a string "asset" or a string
    // "tray".
    print(json::Value(json::Object{{"error", json::Value("unknown input line")}}));
  }

  BackendHost* host_ = nullptr;
  std::map<std::string, HeadlessWindow> windows_;
  // Guards queue_, done_, input_ended_ and status_, which the reader thread and the loop both
  // touch.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool done_ = false;
  bool input_ended_ = false;
  int status_ = 0;
};

}  // namespace

std::unique_ptr<Backend> make_backend() {
  return std::make_unique<HeadlessBackend>();
}

}  // namespace pellmora::shell
