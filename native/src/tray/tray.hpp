// The tray icon with its menu: the way back to a hidden window, a reload of
// the page, the page's language and quitting.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace pellmora {

std::expected<void, std::string> create_tray(const shell::AppHandle& app);
void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);
void handle_tray_menu_event(const shell::AppHandle& app, std::string_view id);

// The tray's menu, top to bottom.
std::vector<shell::TrayMenuItem> tray_menu();

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

// A PNG file decoded to 8-bit RGBA pixels, or the decoder's error.
std::expected<RgbaImage, std::string> decode_png(std::string_view png);

}  // namespace pellmora
