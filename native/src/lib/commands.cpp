/*
 * Answers the page's commands by name. dispatch_command answers most of them at once through the
 * call's responder; it passes get_manifest to the runtime as a task and moves start_download onto
 * a task the app spawns. Every handler reaches the settings and the manifest through the AppState
 * that setup registers on the app, so state_of assumes that registration has already happened.
 */
#include "lib/commands.hpp"

#include "downloader/download_command.hpp"
#include "lib/app_state.hpp"
#include "lib/game_directory.hpp"
#include "manifest/manifest_command.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellmora {

namespace {

AppState& state_of(const shell::AppHandle& app) { return *app.state<AppState>(); }

void get_config(const shell::AppHandle& app, const shell::Responder& responder) {
  const LauncherConfig config = state_of(app).launcher_config.get();
  responder.resolve(json::to_value(config));
}

void save_config(const shell::AppHandle& app, const shell::CommandCall& call) {
  auto config = shell::read_arg<LauncherConfig>(call.args, "save_config", "config");
  // An argument that does not read as a record is rejected with read_arg's text, and the held
  // settings stay as they were.
  if (!config) return call.responder.reject(json::Value(config.error()));
  // The held settings first, then the file; a failed write still answers success.
  state_of(app).launcher_config.set(*config);
  write_config_file(*config);
  call.responder.resolve(json::Value());
}

void launch_game(const shell::AppHandle& app, const shell::Responder& responder) {
  AppState& state = state_of(app);
  const std::optional<GameManifest> manifest = state.current_manifest.get();
  const std::string installed = get_local_version();
  // The installed version is read first, but with no manifest the call is refused whatever is
  // installed.
  if (!manifest)
    return responder.reject(json::Value("Cannot verify version (Offline or No Manifest)"));
  // The comparison is exact text: "1.2" against "1.2.0" is a mismatch, and so is "0.0.0" (nothing
  // installed) against any real version.
  if (installed != manifest->latest_version)
    return responder.reject(json::Value("Version mismatch. Please update."));
  // A manifest without game_exe starts "game.exe" in the game directory.
  const std::string executable = manifest->game_exe.value_or("game.exe");
  if (auto started = spawn_game(executable); !started)
    return responder.reject(json::Value(started.error()));
  // The window is hidden while the settings lock is held; a failed hide is ignored, since the game
  // is already running.
  const bool exit_after = state.launcher_config.with([&](const LauncherConfig& config) {
    if (config.close_behavior == CloseBehavior::Exit) return true;
    if (auto window = main_window(app)) (void)window->hide();
    return false;
  });
  responder.resolve(json::Value());
  // The answer is queued first, so the event loop sends it before it ends.
  if (exit_after) app.exit(0);
}

}  // namespace

std::optional<shell::WindowHandle> main_window(const shell::AppHandle& app) {
  return app.get_window("main");
}

bool dispatch_command(const shell::AppHandle& app, shell::CommandCall& call) {
  const std::string& name = call.name;
  if (name == "get_config") {
    get_config(app, call.responder);
  } else if (name == "save_config") {
    save_config(app, call);
  } else if (name == "get_local_version") {
    call.responder.resolve(json::Value(get_local_version()));
  } else if (name == "launch_game") {
    launch_game(app, call.responder);
  } else if (name == "get_manifest") {
    // The call is moved out, so after this branch nothing may use `call`; the answer comes later
    // from the task.
    runtime::spawn(get_manifest(app, std::move(call)));
  } else if (name == "start_download") {
    app.spawn([app, call = std::move(call)] { start_download(app, call); });
  } else {
    // False lets the shell refuse the unknown name.
    return false;
  }
  return true;
}

}  // namespace pellmora
