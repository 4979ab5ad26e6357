// The shell's real backend: GTK 3 windows with one WebKitGTK web view each,
// the page served from the application's own scheme, calls carried by a
// script message handler that replies, and the tray icon: a
// StatusNotifierItem where a watcher takes it, else a GtkStatusIcon (XEmbed).
#include <gtk/gtk.h>
#include <png.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/json/writer.hpp"
#include "platform/shell/backend.hpp"
#include "platform/shell/gtk/status_notifier.hpp"

namespace pellmora::shell {
namespace {

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Where the window stood when it was last hidden: a window manager places
  // a window that maps again as it likes, not where the player left it.
  std::optional<std::pair<int, int>> hidden_at;
  // Hidden or minimized by us, and not mapped again since.
  bool away = false;
  bool focus_on_show = false;

  // The first look (see WindowConfig::FirstLook), over the view until the
  // page says that its own first screen is on screen and the view shows it.
  std::optional<WindowConfig::FirstLook> look;
  GtkWidget* cover = nullptr;
  cairo_surface_t* picture = nullptr;  // covering the box
  bool page_said_shown = false;
  bool probing = false;
  guint probe_source = 0;  // a probe waiting to run
  guint cover_deadline = 0;

  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    if (probe_source) g_source_remove(probe_source);
    if (cover_deadline) g_source_remove(cover_deadline);
    if (picture) cairo_surface_destroy(picture);
  }
};

// The first look's drawing: the background in the window's rounded corners,
// and the picture scaled to cover the centred box, cut to it.
void paint_first_look(cairo_t* cr, double width, double height,
                      const WindowConfig::FirstLook& look, cairo_surface_t* picture) {
  cairo_save(cr);
  const double r = std::min(look.corner_radius, std::min(width, height) / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, ((look.background >> 16) & 0xff) / 255.0,
                       ((look.background >> 8) & 0xff) / 255.0, (look.background & 0xff) / 255.0);
  cairo_paint(cr);
  if (picture) {
    const double box_w = width * look.box, box_h = height * look.box;
    const double box_x = (width - box_w) / 2, box_y = (height - box_h) / 2;
    cairo_rectangle(cr, box_x, box_y, box_w, box_h);
    cairo_clip(cr);
    double scale_x = 1, scale_y = 1;
    cairo_surface_get_device_scale(picture, &scale_x, &scale_y);
    const double pic_w = cairo_image_surface_get_width(picture) / scale_x;
    const double pic_h = cairo_image_surface_get_height(picture) / scale_y;
    cairo_set_source_surface(cr, picture, box_x + (box_w - pic_w) / 2, box_y + (box_h - pic_h) / 2);
    cairo_paint(cr);
  }
  cairo_restore(cr);
}

// A PNG decoded into a cairo image surface (premultiplied ARGB32 in the
// machine's byte order), or null. libpng straight into the surface's memory:
// no image loader to look up and load, and no copy from a pixbuf.
cairo_surface_t* decode_png(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return nullptr;
  image.format = G_BYTE_ORDER == G_LITTLE_ENDIAN ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(image.width), static_cast<int>(image.height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    png_image_free(&image);
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  if (!png_image_finish_read(&image, nullptr, data, stride, nullptr)) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // libpng gives straight alpha, cairo takes it premultiplied.
  const int alpha = G_BYTE_ORDER == G_LITTLE_ENDIAN ? 3 : 0;
  for (png_uint_32 y = 0; y < image.height; ++y) {
    unsigned char* row = data + static_cast<std::size_t>(y) * stride;
    for (png_uint_32 x = 0; x < image.width; ++x) {
      unsigned char* p = row + x * 4;
      const unsigned a = p[alpha];
      if (a == 255) continue;
      for (int c = 0; c < 4; ++c)
        if (c != alpha) p[c] = static_cast<unsigned char>((p[c] * a + 127) / 255);
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

// The first look's picture for a window of `scale` device pixels to a logical
// one, as a surface of that scale covering the box. The picture made for that
// scale is a small PNG that decodes in a few milliseconds, so the window
// waits for it on the main thread; one of another size is scaled to cover
// the box. Null when the picture cannot be read.
cairo_surface_t* first_look_picture(const WindowConfig::FirstLook& look, double width,
                                    double height, int scale) {
  // The one made for this scale, else the nearest above it, else the largest.
  const WindowConfig::FirstLook::Picture* chosen = nullptr;
  for (const auto& picture : look.pictures) {
    const bool fits = picture.scale >= scale;
    if (!chosen || (fits && (chosen->scale < scale || picture.scale < chosen->scale)) ||
        (!fits && chosen->scale < scale && picture.scale > chosen->scale))
      chosen = &picture;
  }
  if (!chosen) return nullptr;
  cairo_surface_t* picture = decode_png(chosen->png);
  if (!picture) return nullptr;

  const int box_w = static_cast<int>(std::ceil(width * look.box * scale));
  const int box_h = static_cast<int>(std::ceil(height * look.box * scale));
  const int w = cairo_image_surface_get_width(picture), h = cairo_image_surface_get_height(picture);
  const bool made_for_box = (w == box_w && h >= box_h) || (h == box_h && w >= box_w);
  if (!made_for_box) {
    const double cover = std::max(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
    cairo_surface_t* scaled = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, std::max(1, static_cast<int>(std::ceil(w * cover))),
        std::max(1, static_cast<int>(std::ceil(h * cover))));
    cairo_t* cr = cairo_create(scaled);
    cairo_scale(cr, cover, cover);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(picture);
    picture = scaled;
  }
  cairo_surface_set_device_scale(picture, scale, scale);
  return picture;
}

class GtkBackend;

struct MessageContext {
  GtkBackend* backend;
  std::string label;
};

class GtkBackend : public Backend {
 public:
  int run(BackendHost& host) override {
    host_ = &host;
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<GtkBackend*>(self)->host_->on_ready();
          return G_SOURCE_REMOVE;
        },
        this);
    gtk_main();
    return status_;
  }

  void post(std::function<void()> work) override {
    auto* heap = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void quit(int status) override {
    status_ = status;
    if (!quitting_) {
      quitting_ = true;
      gtk_main_quit();
    }
  }

  std::expected<void, std::string> create_window(const WindowConfig& config,
                                                 const std::vector<std::string>& scripts,
                                                 const ShellContext& context) override {
    if (!context.default_icon_rgba.empty() && context.default_icon_size > 0) {
      const int size = context.default_icon_size;
      GBytes* bytes = g_bytes_new(context.default_icon_rgba.data(), context.default_icon_rgba.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size,
                                                  size * 4);
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
      g_bytes_unref(bytes);
    }

    auto window = std::make_unique<Window>();
    window->label = config.label;
    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gwin = GTK_WINDOW(window->window);
    gtk_window_set_title(gwin, config.title.c_str());
    gtk_window_set_decorated(gwin, config.decorations);
    // On Wayland GTK asks a compositor that speaks the KDE server-decoration
    // protocol (KWin, sway) to decorate every window GTK leaves undecorated,
    // so the compositor would draw its title bar over a frameless window.
    // Realized, the window says it draws its own frame, here none; GDK says
    // so again each time it maps.
    if (!config.decorations)
      g_signal_connect_after(window->window, "realize", G_CALLBACK(&GtkBackend::draws_own_frame),
                             nullptr);
    gtk_window_set_resizable(gwin, config.resizable);
    gtk_window_set_default_size(gwin, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    if (config.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(window->window);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
        gtk_widget_set_visual(window->window, rgba);
      gtk_widget_set_app_paintable(window->window, TRUE);
    }

    // The first look goes on screen before WebKit starts, which takes a good
    // part of a second on a busy machine: the view comes under it later.
    GtkWidget* holder = window->window;
    if (config.visible && config.first_look) {
      if (GtkWidget* overlay = show_first_look(*window, config)) holder = overlay;
    }

    if (!web_context_) {
      web_context_ = webkit_web_context_new();
      webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(),
                                             &GtkBackend::serve_request, this, nullptr);
      // The page's own scheme is ours: treat it as secure so the page may
      // reach https images without mixed-content rules getting in the way.
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
      webkit_security_manager_register_uri_scheme_as_secure(security,
                                                             std::string(kAppScheme).c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(
          security, std::string(kAppScheme).c_str());
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow = std::string(kAppOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    for (const std::string& source : scripts) {
      WebKitUserScript* script = webkit_user_script_new(
          source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "host",
                                                                            nullptr);
    auto* message_context = new MessageContext{this, config.label};
    g_signal_connect_data(content, "script-message-with-reply-received::host",
                          G_CALLBACK(&GtkBackend::on_message), message_context,
                          [](gpointer data, GClosure*) { delete static_cast<MessageContext*>(data); },
                          GConnectFlags(0));

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_widget_set_size_request(GTK_WIDGET(window->view), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    if (config.transparent) {
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(window->view, &clear);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // New windows (target="_blank" links the page did not hand to the opener)
    // are not opened inside the launcher.
    g_signal_connect(window->view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    g_signal_connect(window->view, "script-dialog", G_CALLBACK(&GtkBackend::on_script_dialog),
                     window->window);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy),
                     nullptr);
    // A launcher has no browser menu (Back, Reload, Save Image As...).
    g_signal_connect(window->view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // Nothing dropped on the window reaches the page: WebKit would open a
    // dropped file or link in place of it. The view stops being the drop
    // target WebKit made it once it is realized (after whatever WebKit sets
    // up then), so a drag's source hears that nobody takes the drop.
    g_signal_connect_after(
        window->view, "realize",
        G_CALLBACK(+[](GtkWidget* view, gpointer) { gtk_drag_dest_unset(view); }), nullptr);
    GtkWidget* top = GTK_WIDGET(window->view);
    g_signal_connect(window->view, "leave-notify-event", G_CALLBACK(&GtkBackend::on_leave),
                     window.get());
    g_signal_connect(window->window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer w) -> gboolean {
                       static_cast<Window*>(w)->away = false;
                       return FALSE;
                     }),
                     window.get());
    gtk_container_add(GTK_CONTAINER(holder), top);
    gtk_widget_show(top);  // in a window that may show already
    if (window->cover)
      g_signal_connect_after(window->view, "draw", G_CALLBACK(&GtkBackend::on_view_drawn),
                             window.get());

    auto* label_copy = new std::string(config.label);
    g_signal_connect_data(window->window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), this,
                          nullptr, GConnectFlags(0));
    g_object_set_data_full(G_OBJECT(window->window), "pellmora-label", label_copy,
                           [](gpointer p) { delete static_cast<std::string*>(p); });

    const std::string url = std::string(kAppOrigin) + "/" + config.url;
    webkit_web_view_load_uri(window->view, url.c_str());
    window->focus_on_show = config.focus;
    Window& made = *window;
    windows_[config.label] = std::move(window);
    if (made.cover) {
      // Shown already, with its first look.
    } else if (config.visible) {
      first_show(made);
    } else {
      gtk_widget_realize(made.window);
    }
    return {};
  }

  static bool on_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
    return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#else
    return false;
#endif
  }

  static void draws_own_frame(GtkWidget* widget, gpointer) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (GDK_IS_WAYLAND_WINDOW(gdk)) gdk_wayland_window_announce_csd(gdk);
#endif
  }

  static void first_show(Window& w) {
    gtk_widget_show_all(w.window);
    if (w.focus_on_show) gtk_window_present(GTK_WINDOW(w.window));
    // The setup hook runs before the main loop would send the map on its
    // way: the window need not wait for the tray and the settings.
    gdk_display_flush(gtk_widget_get_display(w.window));
  }

  // Shows the window with its first look, over an overlay that the view
  // goes into. Answers that overlay, or null when the picture cannot be read
  // (no first look; the window shows as any other).
  GtkWidget* show_first_look(Window& w, const WindowConfig& config) {
    gtk_widget_realize(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    w.picture = first_look_picture(*config.first_look, config.width, config.height,
                                   gtk_widget_get_scale_factor(w.window));
    if (!w.picture) return nullptr;
    w.look = config.first_look;
    GtkWidget* overlay = gtk_overlay_new();
    w.cover = gtk_drawing_area_new();
    // The window's size before the view, which asks for it, is in it.
    gtk_widget_set_size_request(w.cover, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w.cover);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), w.cover, TRUE);
    g_signal_connect(w.cover, "draw", G_CALLBACK(&GtkBackend::draw_cover), &w);
    gtk_container_add(GTK_CONTAINER(w.window), overlay);

    // The X server paints a window's background the moment it maps, before
    // the toolkit's first frame (and while WebKit starts): that background (a
    // pixmap of the server's, which a similar surface is) is the first look too.
    const int width_now = gdk_window_get_width(gdk), height_now = gdk_window_get_height(gdk);
    if (cairo_surface_t* background = gdk_window_create_similar_surface(
            gdk, CAIRO_CONTENT_COLOR_ALPHA, width_now, height_now)) {
      cairo_t* cr = cairo_create(background);
      paint_first_look(cr, width_now, height_now, *w.look, w.picture);
      cairo_destroy(cr);
      cairo_pattern_t* pattern = cairo_pattern_create_for_surface(background);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gdk_window_set_background_pattern(gdk, pattern);
      G_GNUC_END_IGNORE_DEPRECATIONS
      cairo_pattern_destroy(pattern);
      cairo_surface_destroy(background);
    }
    // Should the page never say that it is on screen, it shows anyway.
    w.cover_deadline = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 5,
        [](gpointer data) -> gboolean {
          auto* context = static_cast<MessageContext*>(data);
          if (Window* w = context->backend->find(context->label)) {
            w->cover_deadline = 0;
            remove_cover(*w);
          }
          return G_SOURCE_REMOVE;
        },
        new MessageContext{this, w.label},
        [](gpointer data) { delete static_cast<MessageContext*>(data); });
    w.focus_on_show = config.focus;
    first_show(w);
    return overlay;
  }

  static gboolean draw_cover(GtkWidget* cover, cairo_t* cr, gpointer data) {
    auto* w = static_cast<Window*>(data);
    paint_first_look(cr, gtk_widget_get_allocated_width(cover),
                     gtk_widget_get_allocated_height(cover), *w->look, w->picture);
    return TRUE;
  }

  // The page's word that its own first screen is on screen: the first look
  // goes once the view shows that screen. What the view draws can lag a
  // page's frames by half a second on a busy machine, so the view may still
  // show the overlay of an earlier frame without its picture (nothing but
  // the plain background), which the player would see for that long. A page
  // loaded again (reloaded) finds no first look left.
  void page_shown(std::string_view label) override {
    Window* w = find(label);
    if (!w || !w->cover) return;
    w->page_said_shown = true;
    if (!w->probe_source) w->probe_source = g_idle_add(&GtkBackend::probe_view, w);
  }

  // After each paint of the view, once the page has said it is on screen.
  static gboolean on_view_drawn(GtkWidget*, cairo_t*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->cover && w->page_said_shown && !w->probing && !w->probe_source)
      w->probe_source = g_idle_add(&GtkBackend::probe_view, w);
    return FALSE;
  }

  // The view drawn small: as long as nothing in it stands out from the plain
  // background, it shows an earlier frame of the page than the one the page
  // spoke of, and the first look stays. The page's picture, or the page
  // itself with its logo, buttons and text, has something that does.
  static gboolean probe_view(gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->probe_source = 0;
    if (!w->cover) return G_SOURCE_REMOVE;
    constexpr int kWidth = 64, kHeight = 40;
    GtkWidget* view = GTK_WIDGET(w->view);
    const int view_w = gtk_widget_get_allocated_width(view);
    const int view_h = gtk_widget_get_allocated_height(view);
    if (view_w <= 0 || view_h <= 0) return G_SOURCE_REMOVE;
    cairo_surface_t* small = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(small);
    cairo_scale(cr, static_cast<double>(kWidth) / view_w, static_cast<double>(kHeight) / view_h);
    w->probing = true;
    gtk_widget_draw(view, cr);
    w->probing = false;
    cairo_destroy(cr);
    cairo_surface_flush(small);
    const unsigned char* rows = cairo_image_surface_get_data(small);
    const int stride = cairo_image_surface_get_stride(small);
    bool painted = false;
    for (int y = 0; y < kHeight && !painted; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(rows + y * stride);
      for (int x = 0; x < kWidth && !painted; ++x) {
        if ((row[x] >> 24) != 0xff) continue;  // not drawn there (yet)
        for (int shift : {0, 8, 16}) {
          const int d = static_cast<int>((row[x] >> shift) & 0xff) -
                        static_cast<int>((w->look->background >> shift) & 0xff);
          if (d > 40 || d < -40) painted = true;
        }
      }
    }
    cairo_surface_destroy(small);
    if (painted) remove_cover(*w);
    return G_SOURCE_REMOVE;
  }

  static void remove_cover(Window& w) {
    if (!w.cover) return;
    gtk_widget_destroy(w.cover);
    w.cover = nullptr;
    cairo_surface_destroy(w.picture);  // drawn no more
    w.picture = nullptr;
    if (w.cover_deadline) {
      g_source_remove(w.cover_deadline);
      w.cover_deadline = 0;
    }
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gdk_window_set_background_pattern(gdk, nullptr);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }

  void hide(std::string_view label) override {
    Window* w = find(label);
    if (!w) return;
    // Hidden with no tray icon to bring it back, the window would be lost
    // for good: it goes to the desktop's task list instead. Asked each time,
    // since a tray may come or go at any moment.
    if (gtk_widget_get_visible(w->window) && !tray_icon_shown()) {
      minimize(label);
      return;
    }
    if (gtk_widget_get_visible(w->window)) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
      w->hidden_at = std::pair{x, y};
      w->away = true;
      pointer_left(*w);
    }
    gtk_widget_hide(w->window);
  }
  void show(std::string_view label) override {
    if (Window* w = find(label)) {
      // Moved while unmapped, the window asks to be mapped at that place: an
      // X matter, since on Wayland GDK leaves a window's place to the
      // compositor and the move does nothing.
      if (w->hidden_at && !gtk_widget_get_visible(w->window))
        gtk_window_move(GTK_WINDOW(w->window), w->hidden_at->first, w->hidden_at->second);
      gtk_widget_show_all(w->window);
      gtk_window_deiconify(GTK_WINDOW(w->window));
    }
  }
  void focus(std::string_view label, std::string_view startup_id) override {
    Window* w = find(label);
    if (!w) return;
    // The id ends the desktop's startup notification and carries the time of
    // the player's action (X11), or is the token the compositor wants before
    // it activates a window (Wayland).
    if (!startup_id.empty())
      gtk_window_set_startup_id(GTK_WINDOW(w->window), std::string(startup_id).c_str());
    gtk_window_present(GTK_WINDOW(w->window));
  }
  void minimize(std::string_view label) override {
    if (Window* w = find(label)) {
      w->away = true;
      pointer_left(*w);
      gtk_window_iconify(GTK_WINDOW(w->window));
    }
  }
  void close(std::string_view label) override {
    if (Window* w = find(label)) gtk_window_close(GTK_WINDOW(w->window));
  }
  void start_drag(std::string_view label) override {
    Window* w = find(label);
    if (!w) return;
    GdkDevice* pointer = seat_pointer(*w);
    if (!pointer) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gtk_widget_get_window(w->window), nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;  // released meanwhile: a click, not a drag
    // Still held, the press is the pointer's last: on Wayland GDK hands the
    // compositor that press's serial, which a move needs, and the time and
    // place, which X takes as given here, play no part.
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
  }
  WindowState state(std::string_view label) override {
    WindowState s;
    Window* w = find(label);
    if (!w) return s;
    GtkWindow* gwin = GTK_WINDOW(w->window);
    s.visible = gtk_widget_get_visible(w->window);
    s.focused = gtk_window_is_active(gwin);
    if (GdkWindow* gdk = gtk_widget_get_window(w->window))
      s.minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    const int scale = gtk_widget_get_scale_factor(w->window);
    s.scale_factor = scale;
    gtk_window_get_position(gwin, &s.x, &s.y);
    gtk_window_get_size(gwin, &s.width, &s.height);
    s.x *= scale, s.y *= scale, s.width *= scale, s.height *= scale;
    return s;
  }
  void eval(std::string_view label, std::string_view script) override {
    if (Window* w = find(label))
      webkit_web_view_evaluate_javascript(w->view, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  }
  // One hand-over to the page at a time: events that come while the page is
  // still running the previous ones wait and go together in the next, so a
  // flood of progress events never queues up ahead of the player's input.
  void deliver_events(const std::vector<Event>& events) override {
    waiting_events_.insert(waiting_events_.end(), events.begin(), events.end());
    if (!event_script_running_) send_waiting_events();
  }

  void send_waiting_events() {
    if (waiting_events_.empty()) return;
    std::string script = "(function(d){if(!d)return;";
    for (const Event& e : waiting_events_) {
      script += "d(";
      json::append_escaped(script, e.name);
      script += ",";
      script += e.payload;
      script += ");";
    }
    script += "})(window.__HOST_INTERNAL__&&window.__HOST_INTERNAL__.dispatch);";
    waiting_events_.clear();
    int running = 0;
    for (auto& [label, w] : windows_) {
      ++running;
      ++pending_event_scripts_;
      webkit_web_view_evaluate_javascript(
          w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer self) {
            GError* error = nullptr;
            if (JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
              g_object_unref(value);
            if (error) g_error_free(error);
            auto* backend = static_cast<GtkBackend*>(self);
            if (--backend->pending_event_scripts_ == 0) {
              backend->event_script_running_ = false;
              backend->send_waiting_events();
            }
          },
          this);
    }
    event_script_running_ = running > 0;
  }

  std::expected<void, std::string> create_tray(const TrayConfig& config) override;
  std::expected<void, std::string> open_url(std::string_view url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "the address could not be opened";
      if (error) g_error_free(error);
      return std::unexpected(text);
    }
    return {};
  }

 private:
  // A window that goes away under the pointer leaves the page's hover looks
  // on until the pointer next enters it: the X server's leave event for an
  // unmapped window carries the pointer's place inside it, which WebKit takes
  // for a move there. So the view hears that the pointer left from a point
  // outside it, both from us as the window goes and in place of the server's.
  static gboolean on_leave(GtkWidget*, GdkEventCrossing* event, gpointer w) {
    if (static_cast<Window*>(w)->away) event->x = event->y = -1;
    return FALSE;
  }

  static void pointer_left(Window& w) {
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(w.view));
    GdkDevice* pointer = seat_pointer(w);
    if (!target || !pointer) return;  // no pointer, no hover look to end
    GdkEvent* event = gdk_event_new(GDK_LEAVE_NOTIFY);
    event->crossing.window = GDK_WINDOW(g_object_ref(target));
    event->crossing.send_event = TRUE;
    event->crossing.time = GDK_CURRENT_TIME;
    event->crossing.x = -1;
    event->crossing.y = -1;
    event->crossing.mode = GDK_CROSSING_NORMAL;
    event->crossing.detail = GDK_NOTIFY_ANCESTOR;
    gdk_event_set_device(event, pointer);
    gtk_widget_event(GTK_WIDGET(w.view), event);
    gdk_event_free(event);
  }

  // A Wayland seat offers a pointer only while it has one, and a headless
  // compositor may offer no seat at all.
  static GdkDevice* seat_pointer(Window& w) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
  }

  Window* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  static void serve_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    auto asset = backend->host_->on_asset_request(path ? path : "/");
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize size = asset->bytes.size();
    GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* context = static_cast<MessageContext*>(data);
    GtkBackend* backend = context->backend;
    Window* w = backend->find(context->label);
    if (!w || !jsc_value_is_string(value)) return FALSE;
    gchar* text = jsc_value_to_string(value);
    const gchar* uri = webkit_web_view_get_uri(w->view);
    webkit_script_message_reply_ref(reply);
    // The reply object is released whether or not the call is answered; an
    // unanswered call (no key) simply never settles in the page.
    std::shared_ptr<WebKitScriptMessageReply> held(reply, webkit_script_message_reply_unref);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    std::shared_ptr<JSCContext> held_context(js, g_object_unref);
    backend->host_->on_page_message(context->label, uri ? uri : "", text,
                                    [held, held_context](std::string answer) {
                                      JSCValue* result =
                                          jsc_value_new_string(held_context.get(), answer.c_str());
                                      webkit_script_message_reply_return_value(held.get(), result);
                                      g_object_unref(result);
                                    });
    g_free(text);
    return TRUE;
  }

  // The window shows the launcher's page and nothing else: no navigation,
  // in any frame or to a new window, leaves the page's own origin. Without
  // this a dropped file or link, or a link the page did not hand to the
  // opener, would put whatever it names in the frameless window, with no
  // way back to the launcher. (The page has no frames of its own; WebKit does
  // not say here which frame navigates.) Reloads and moves within the origin
  // go on; the page opens outside addresses through the opener service,
  // which is no navigation.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && in_app_origin(uri)) return FALSE;  // WebKit's default: go on
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The address WebKit gives is normalized: the origin, then the end, a
  // path, a query or a fragment ("pellmora://localhost@elsewhere/" or
  // "pellmora://localhost.example/" are other hosts).
  static bool in_app_origin(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    const std::string_view rest = uri.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
  }

  // The page's alerts in a dialog of our own, over its window and titled like
  // it. The page's script stays where it called alert until the player
  // answers: the script dialog is held, and closed when our dialog goes
  // (answered, or destroyed with its window). Other kinds keep WebKit's own.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer parent) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
    GtkWindow* owner = GTK_WINDOW(parent);
    GtkWidget* message = gtk_message_dialog_new(
        owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_OTHER,
        GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(message), gtk_window_get_title(owner));
    g_signal_connect_data(message, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer held) {
                            auto* script_dialog = static_cast<WebKitScriptDialog*>(held);
                            webkit_script_dialog_close(script_dialog);
                            webkit_script_dialog_unref(script_dialog);
                          }),
                          webkit_script_dialog_ref(dialog), nullptr, GConnectFlags(0));
    g_signal_connect_swapped(message, "response", G_CALLBACK(gtk_widget_destroy), message);
    gtk_widget_show(message);
    return TRUE;
  }

  static void on_destroy(GtkWidget* widget, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(widget), "pellmora-label"));
    if (!label) return;
    const std::string copy = *label;
    backend->windows_.erase(copy);
    backend->host_->on_window_destroyed(copy);
  }

  BackendHost* host_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  int status_ = 0;
  bool quitting_ = false;
  std::vector<Event> waiting_events_;
  bool event_script_running_ = false;
  int pending_event_scripts_ = 0;

  // The tray: the StatusNotifierItem while a watcher holds it, otherwise the
  // XEmbed icon, which exists only then (never both at once).
  std::unique_ptr<StatusNotifier> notifier_;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* status_icon_ = nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  GdkPixbuf* tray_pixbuf_ = nullptr;
  std::string tray_tooltip_;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<std::string>> menu_ids_;

  GtkWidget* build_menu(const std::vector<TrayMenuItem>& items);
  void show_status_icon();
  void drop_status_icon();
  bool tray_icon_shown() const;
  static gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_tray_popup(GtkStatusIcon*, guint, guint, gpointer self);
};

GtkWidget* GtkBackend::build_menu(const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& item : items) {
    GtkWidget* entry;
    if (item.id.empty() && item.submenu.empty()) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.submenu.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.submenu));
      } else {
        menu_ids_.push_back(std::make_unique<std::string>(item.id));
        g_object_set_data(G_OBJECT(entry), "pellmora-backend", this);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer id) {
                           auto* backend = static_cast<GtkBackend*>(
                               g_object_get_data(G_OBJECT(mi), "pellmora-backend"));
                           backend->host_->on_tray_menu_event(*static_cast<std::string*>(id));
                         }),
                         menu_ids_.back().get());
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

gboolean GtkBackend::on_tray_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  TrayIconEvent e;
  e.kind = TrayIconEvent::Kind::Click;
  e.button = event->button == 1   ? MouseButton::Left
             : event->button == 3 ? MouseButton::Right
                                  : MouseButton::Middle;
  e.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
  if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) return FALSE;
  backend->host_->on_tray_icon_event(e);
  return FALSE;
}

void GtkBackend::on_tray_popup(GtkStatusIcon*, guint, guint, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  if (backend->menu_) gtk_menu_popup_at_pointer(GTK_MENU(backend->menu_), nullptr);
}

std::expected<void, std::string> GtkBackend::create_tray(const TrayConfig& config) {
  if (config.icon_rgba.size() !=
      static_cast<std::size_t>(config.icon_width) * config.icon_height * 4)
    return std::unexpected("the tray icon's pixels do not match its size");
  GBytes* bytes = g_bytes_new(config.icon_rgba.data(), config.icon_rgba.size());
  if (tray_pixbuf_) g_object_unref(tray_pixbuf_);
  tray_pixbuf_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config.icon_width,
                                           config.icon_height, config.icon_width * 4);
  g_bytes_unref(bytes);
  tray_tooltip_ = config.tooltip;
  if (menu_) gtk_widget_destroy(menu_);
  menu_ids_.clear();
  menu_ = build_menu(config.menu);
  drop_status_icon();
  // Until the session bus has answered, neither icon shows; its answer comes
  // within the first turns of the main loop.
  notifier_ = std::make_unique<StatusNotifier>(
      config, StatusNotifier::Handlers{
                  // The host's left click is the XEmbed icon's left-button
                  // release, so the tray's handler sees one kind of click.
                  .activate =
                      [this] {
                        TrayIconEvent e;
                        e.kind = TrayIconEvent::Kind::Click;
                        e.button = MouseButton::Left;
                        e.state = ButtonState::Up;
                        host_->on_tray_icon_event(e);
                      },
                  .menu_event = [this](std::string_view id) { host_->on_tray_menu_event(id); },
                  .held_changed =
                      [this](bool held) {
                        if (held) {
                          drop_status_icon();
                        } else {
                          show_status_icon();
                        }
                      },
              });
  return {};
}

// A new icon each time rather than one hidden and shown again: GTK unrealizes
// a hidden status icon, and under an XEmbed tray (trayer) mapping that plug
// again is thawed without a freeze (a Gdk-CRITICAL). For the same reason the
// tray's id stays ours: gtk_status_icon_set_name on an icon GTK has already
// realized unrealizes and maps its plug again. Its WM_CLASS is the program's,
// like every other window's.
void GtkBackend::show_status_icon() {
  // GtkStatusIcon speaks only the X11 tray protocol: on Wayland it has no
  // window to draw in, and GTK complains at each image it is given.
  if (status_icon_ || !tray_pixbuf_ || on_wayland()) return;
  status_icon_ = gtk_status_icon_new_from_pixbuf(tray_pixbuf_);
  gtk_status_icon_set_tooltip_text(status_icon_, tray_tooltip_.c_str());
  gtk_status_icon_set_title(status_icon_, tray_tooltip_.c_str());
  g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(&GtkBackend::on_tray_button), this);
  g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(&GtkBackend::on_tray_button),
                   this);
  g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(&GtkBackend::on_tray_popup), this);
}

void GtkBackend::drop_status_icon() {
  if (!status_icon_) return;
  if (menu_) gtk_menu_popdown(GTK_MENU(menu_));
  g_object_unref(status_icon_);
  status_icon_ = nullptr;
  // Gone from the X tray before the item goes out to the watcher, which is
  // sent from GDBus's own thread: never two icons at once.
  gdk_display_flush(gdk_display_get_default());
}

// An icon the player can click: the item a watcher accepted, or the XEmbed
// icon once a tray manager embedded it (never on Wayland, where there is none).
bool GtkBackend::tray_icon_shown() const {
  if (notifier_ && notifier_->registered()) return true;
  return status_icon_ && gtk_status_icon_is_embedded(status_icon_);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<Backend> make_backend() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkBackend>();
}

}  // namespace pellmora::shell
