// Building the application on the backend this program links.
#include "platform/shell/app.hpp"

namespace pellmora::shell {

// Marks the opener as wanted and records `link_handling`, both passed on to the App at build; it
// returns *this so calls chain.
Builder& Builder::register_opener(bool link_handling) {
  opener_ = true;
  link_handling_ = link_handling;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::dispatcher(CommandDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

// Defined here, where App is a complete type, so that unique_ptr<App> can be moved and destroyed.
Application::Application(std::unique_ptr<App> app) : app_(std::move(app)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() = default;
int Application::run() { return app_->run(); }

// An empty window list fails before any backend is made; a null from make_backend (GTK's
// gtk_init_check failed) fails next.
std::expected<Application, std::string> Builder::build(ShellContext context) {
  if (context.windows.empty()) return std::unexpected("the context declares no window");
  std::unique_ptr<Backend> backend = make_backend();
  if (!backend) return std::unexpected("no window system is available");
  return Application(std::make_unique<App>(std::move(context), std::move(backend),
                                           std::move(setup_), std::move(dispatcher_), opener_,
                                           link_handling_));
}

}  // namespace pellmora::shell
