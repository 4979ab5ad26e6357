#include "context/app_context.hpp"

#include <cstdlib>
#include <stdexcept>

#include "context/page_permissions.hpp"

namespace pellmora {

namespace {

SemanticVersion parse_version(const std::string& text) {
  SemanticVersion v;
  if (std::sscanf(text.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.patch) != 3)
    throw std::runtime_error("version " + text + " is no semantic version");
  return v;
}

}  // namespace

AppContext build_app_context() {
  AppContext context;
  context.identity = {"Pellmora Launcher", "0.1.0", "com.pellmora.launcher"};

  shell::WindowConfig main;
  main.label = "main";
  main.title = "Pellmora Launcher";
  main.width = 1024.0;
  main.height = 640.0;
  main.resizable = false;
  main.decorations = false;
  main.transparent = true;
  main.visible = true;
  main.focus = true;
  main.url = "index.html";
  // The page's loading overlay as it first looks: its first picture covering
  // 80 % of each side, centred, over the page's background colour, in the
  // window's rounded corners. Shown from the first paint, so the player never
  // waits on a dark window while the web view draws its first frame. The
  // picture is made for this box when the launcher is built (the window's
  // size and the box's share are given to that tool in CMakeLists.txt).
  shell::WindowConfig::FirstLook look{{}, 0x0d1117, 0.8, 16.0};
  for (const EmbeddedPicture& picture : embedded_first_look_pictures())
    look.pictures.push_back({picture.scale, picture.png});
  main.first_look = std::move(look);
  context.windows.push_back(main);

  context.front_end_dir = "../src";
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  context.package = {"Pellmora Launcher", parse_version("0.1.0"), "you", "A launcher",
                     "pellmora-launcher"};
  context.assets = &embedded_assets();
  context.default_window_icon = embedded_window_icon_rgba();
  context.permissions = build_page_permissions();
  return context;
}

shell::ShellContext to_shell_context(const AppContext& context) {
  shell::ShellContext shell;
  shell.identity = context.identity;
  shell.windows = context.windows;
  shell.permissions = context.permissions;
  const AssetTable* assets = context.assets;
  shell.asset_setup = [assets] { assets->setup(); };
  shell.serve_asset = [assets](std::string_view path) -> std::optional<shell::AssetResponse> {
    auto served = serve_asset(*assets, path);
    if (!served) return std::nullopt;
    return shell::AssetResponse{std::move(served->bytes), std::move(served->mime_type)};
  };
  shell.default_icon_rgba.assign(context.default_window_icon.begin(),
                                 context.default_window_icon.end());
  shell.default_icon_size = kWindowIconSize;
  return shell;
}

}  // namespace pellmora
