/*
 * Builds the tray icon and its menu and routes their events to the main window and the page.
 * create_tray decodes the embedded logo PNG into RGBA pixels through libpng's simplified API,
 * fills a TrayConfig with those pixels and the items from tray_menu, and registers the two event
 * handlers. A left-button release on the icon and the menu's "toggle" item both go through toggle.
 * The item ids are the only link between tray_menu and handle_tray_menu_event, so an id must be
 * changed in both places.
 */
#include "tray/tray.hpp"

#include <png.h>

#include <cstdio>
#include <cstdlib>

#include "context/asset_table.hpp"
#include "lib/commands.hpp"

namespace pellmora {

namespace {

// Does nothing when there is no main window; showing also focuses it, and the results of hide,
// show and focus are ignored.
void toggle(const shell::AppHandle& app) {
  auto window = main_window(app);
  if (!window) return;
  if (window->is_visible()) {
    (void)window->hide();
  } else {
    (void)window->show();
    (void)window->set_focus();
  }
}

}  // namespace

std::vector<shell::TrayMenuItem> tray_menu() {
  return {
      {"toggle", "Show/Hide Window", {}},
      {"reload", "Reload", {}},
      {"", "Language",
       {{"lang_vi", "Tiếng Việt", {}},
        {"lang_en", "English", {}},
        {"lang_jp", "日本語", {}},
        {"lang_zh", "中文", {}}}},
      {"quit", "Quit", {}},
  };
}

std::expected<RgbaImage, std::string> decode_png(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return std::unexpected(std::string(image.message));
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  // PNG_IMAGE_SIZE depends on the format, so the format must be set first; a 32 x 32 image in RGBA
  // gives 32 * 32 * 4 = 4096 bytes.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows; on failure the image is freed by hand, while a
  // successful finish releases libpng's state itself.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  return out;
}

std::expected<void, std::string> create_tray(const shell::AppHandle& app) {
  shell::TrayConfig config;
  config.id = "main";
  config.menu = tray_menu();
  auto icon = decode_png(embedded_tray_logo_png());
  if (!icon) {
    std::fprintf(stderr, "Failed to load embedded icon: %s\n", icon.error().c_str());
    std::fflush(stderr);
    // std::_Exit neither flushes stdio nor runs destructors, which is why stderr is flushed just
    // before it.
    std::_Exit(101);
  }
  config.icon_width = icon->width;
  config.icon_height = icon->height;
  config.icon_rgba = std::move(icon->pixels);
  config.tooltip = "Pellmora Launcher";
  // The menu opens only on a right click, which leaves the left click free for toggle.
  config.menu_on_left_click = false;
  return app.create_tray(std::move(config), &handle_tray_icon_event, &handle_tray_menu_event);
}

void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
  // Only the release counts, so one click toggles once rather than on both press and release.
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::ButtonState::Up)
    toggle(app);
}

void handle_tray_menu_event(const shell::AppHandle& app, std::string_view id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "toggle") {
    toggle(app);
  } else if (id == "reload") {
    if (auto window = main_window(app)) (void)window->eval("location.reload()");
  } else if (id == "lang_vi" || id == "lang_en" || id == "lang_jp" || id == "lang_zh") {
    // The payload is the id without its prefix: "lang_jp" is sent as "jp".
    app.emit("change-language", json::Value(id.substr(std::string_view("lang_").size())));
  }
}

}  // namespace pellmora
