/*
 * Starts the application. It builds the app context on a thread with a large stack, then builds
 * the shell with the dispatcher and a setup hook, runs the event loop and ends the process with
 * _Exit on the loop's status. run goes straight there. run_launcher first claims the base folder,
 * so that only one launcher per folder gets that far. The claim stays alive inside the setup hook.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>

#include "context/app_context.hpp"
#include "downloader/download_task.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "lib/game_directory.hpp"
#include "lib/single_instance.hpp"
#include "manifest/refresh.hpp"
#include "tray/tray.hpp"

namespace pellmora {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers and flushes nothing, so stderr is flushed by hand
  // first.
  std::_Exit(101);
}

struct ContextResult {
  std::optional<AppContext> context;
};

void* context_thread_main(void* out) {
  try {
    // Any exception is swallowed here; the empty optional is what tells the caller the build
    // failed.
    static_cast<ContextResult*>(out)->context = build_app_context();
  } catch (...) {
    // Reported by run() through the empty result.
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack.
AppContext build_context_on_thread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  ContextResult result;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, &context_thread_main, &result);
  pthread_attr_destroy(&attributes);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // The result lives on this stack and the thread writes into it, so it is read only after the
  // join.
  pthread_join(thread, nullptr);
  if (!result.context) {
    std::fprintf(stderr, "building the application context failed\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*result.context);
}

}  // namespace

std::expected<void, std::string> setup_app(const shell::AppHandle& app) {
  auto state = std::make_shared<AppState>();
  state->launcher_config.set(LauncherConfig{"en", CloseBehavior::MinimizeToTray, false});
  state->launcher_config.set(load_config());
  app.manage(state);
  tidy_install_folder();
  // A tray that cannot be made fails setup with its error, and the refresh loop is never started.
  if (auto tray = create_tray(app); !tray) return tray;
  manifest_refresh_loop(app);
  return {};
}

namespace {

[[noreturn]] void run_with_setup(shell::SetupHook setup) {
  shell::Builder builder;
  builder.register_opener(true);
  builder.setup(std::move(setup));
  builder.dispatcher(&dispatch_command);
  AppContext context = build_context_on_thread();
  auto app = builder.build(to_shell_context(context));
  if (!app) fatal("error while running the application: " + app.error());
  const int status = app->run();
  // Standard output is flushed by hand because _Exit would drop whatever is still buffered.
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace

void run() {
  run_with_setup(&setup_app);
}

void run_launcher() {
  // Before anything else: a later start must open nothing and touch no file.
  FolderClaim claim = claim_folder(base_dir(), startup_token_from_environment());
  // The folder's launcher has shown its window: this process ends with status 0 having built
  // nothing.
  if (std::holds_alternative<HandedOver>(claim)) std::_Exit(0);
  if (const auto* refused = std::get_if<NoAnswer>(&claim)) {
    std::fprintf(stderr, "%s\n", refused->message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Moved into a shared_ptr so that the lambda capturing it stays copyable.
  std::shared_ptr<FolderInstance> instance =
      std::move(std::get<std::unique_ptr<FolderInstance>>(claim));
  // Held by the hook, which the application keeps for the process's life.
  run_with_setup([instance](const shell::AppHandle& app) -> std::expected<void, std::string> {
    auto ready = setup_app(app);
    // The instance starts showing the window only after setup succeeds; until then later starts
    // get their answer at once.
    if (ready) instance->serve(app);
    return ready;
  });
}

}  // namespace pellmora
