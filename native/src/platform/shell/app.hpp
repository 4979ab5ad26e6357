// The running application behind AppHandle: the shell's bridge, services and
// state, above one backend. Internal to the shell.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "platform/shell/backend.hpp"
#include "platform/shell/shell.hpp"

namespace pellmora::shell {

// The shell's side that the backend calls back (BackendHost), and what window, tray and state
// handles reach through; it owns the backend, which Builder::build got from make_backend and never
// leaves null.
class App : public BackendHost {
 public:
  // `opener` and `link_handling` are what Builder::register_opener recorded; `setup` and
  // `dispatcher` are moved in from the builder.
  App(ShellContext context, std::unique_ptr<Backend> backend, SetupHook setup,
      CommandDispatcher dispatcher, bool opener, bool link_handling);

  // Runs the event loop; answers the exit status.
  int run();

  // BackendHost
  void on_ready() override;
  void on_page_message(std::string_view window_label, std::string_view page_uri,
                       std::string_view message, std::function<void(std::string)> reply) override;
  std::optional<AssetResponse> on_asset_request(std::string_view path) override;
  void on_window_destroyed(std::string_view label) override;
  void on_tray_icon_event(const TrayIconEvent& event) override;
  void on_tray_menu_event(std::string_view id) override;

  // For the handles.
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Any thread: Backend::post queues `work` for the main thread, so this is how a handle on
  // another thread reaches the backend.
  void post(std::function<void()> work) { backend_->post(std::move(work)); }
  // Runs `work` on the main thread and waits for it (at once when already there).
  void run_sync(const std::function<void()>& work);
  bool has_window(std::string_view label);
  Backend& backend() { return *backend_; }
  const ShellContext& context() const { return context_; }
  void exit(int status);
  void emit(std::string_view event, const json::Value& payload);
  std::expected<void, std::string> create_tray(TrayConfig config, TrayIconHandler on_icon,
                                               TrayMenuHandler on_menu);
  std::expected<void, std::string> open_url(std::string_view url);

  void manage(std::type_index type, std::shared_ptr<void> state);
  // One state per type_index, stored type-erased as shared_ptr<void>: the caller casts it back to
  // the type it was managed under.
  std::shared_ptr<void> state(std::type_index type);

  // The same key_ every page call must carry; the headless driver reads it here to play the page.
  const std::string& call_key() const override { return key_; }

 private:
  void serve_call(std::string_view window_label, CallOrigin origin, std::string cmd,
                  json::Value args, Responder responder);
  void serve_service(std::string_view window_label, const std::string& cmd,
                     const json::Value& args, const Responder& responder);
  void serve_window(std::string_view window_label, std::string_view command,
                    const json::Value& args, const Responder& responder);

  ShellContext context_;
  std::unique_ptr<Backend> backend_;
  SetupHook setup_;
  CommandDispatcher dispatcher_;
  bool opener_;
  // How the page's links are handled; set only through Builder::register_opener.
  bool link_handling_;
  std::string key_;
  // The thread on_main_thread() compares the caller's id against.
  std::thread::id main_thread_;

  std::set<std::string, std::less<>> windows_;  // main thread only
  bool setup_done_ = false;
  // Work that waits while setup_done_ is false, in the order it was queued.
  std::vector<std::function<void()>> waiting_for_setup_;

  std::mutex permissions_mutex_;
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

  std::mutex events_mutex_;
  // Each Backend::Event holds a name and a compact JSON payload, which deliver_events hands to
  // every page in order.
  std::vector<Backend::Event> pending_events_;
  bool events_flush_posted_ = false;

  TrayIconHandler tray_icon_;
  TrayMenuHandler tray_menu_;
  // Atomic, so listener ids can be taken from any thread without a lock; the first id is 1.
  std::atomic<std::uint64_t> next_listener_id_{1};
};

}  // namespace pellmora::shell
