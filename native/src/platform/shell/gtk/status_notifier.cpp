// StatusNotifierItem over GDBus and its menu over libdbusmenu-glib. We own a
// bus name of the KDE form (org.kde.StatusNotifierItem-<pid>-1) and register
// that name, not an object path, with the watcher: every watcher (KDE's, the
// GNOME extension's, waybar's, XFCE's) accepts that form.
#include "platform/shell/gtk/status_notifier.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace pellmora::shell {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Hosts pick the pixmap nearest their panel's size; these cover the usual
// panels from 16 px to a large high-DPI one.
constexpr int kIconSizes[] = {16, 22, 32, 48, 64};

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// The icon at each size as the item's pixmaps: ARGB32 in network byte order,
// row after row without padding.
GVariant* icon_pixmaps(const TrayConfig& config) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  // The logo is not quite square: its shape is kept, the width is the size.
  auto height_at = [&](int width) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(width) *
                                                    config.icon_height / config.icon_width)));
  };
  GBytes* bytes = g_bytes_new(config.icon_rgba.data(), config.icon_rgba.size());
  GdkPixbuf* source =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config.icon_width,
                                config.icon_height, config.icon_width * 4);
  g_bytes_unref(bytes);
  // This runs on the main thread during start-up: every reduction reads its
  // whole source, so the large logo is read once, down to twice the largest
  // size, and the sizes come from that (a tenth of the time, no visible loss).
  constexpr int kStep = 2 * kIconSizes[std::size(kIconSizes) - 1];
  if (config.icon_width > 2 * kStep) {
    GdkPixbuf* smaller =
        gdk_pixbuf_scale_simple(source, kStep, height_at(kStep), GDK_INTERP_BILINEAR);
    if (smaller) {
      g_object_unref(source);
      source = smaller;
    }
  }
  for (int width : kIconSizes) {
    const int height = height_at(width);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, width, height, GDK_INTERP_BILINEAR);
    if (!scaled) continue;
    const int stride = gdk_pixbuf_get_rowstride(scaled);
    const guchar* rows = gdk_pixbuf_read_pixels(scaled);
    std::string argb(static_cast<std::size_t>(width) * height * 4, '\0');
    for (int y = 0; y < height; ++y) {
      const guchar* in = rows + static_cast<std::ptrdiff_t>(y) * stride;
      char* out = argb.data() + static_cast<std::size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = static_cast<char>(in[3]);
        out[1] = static_cast<char>(in[0]);
        out[2] = static_cast<char>(in[1]);
        out[3] = static_cast<char>(in[2]);
      }
    }
    g_object_unref(scaled);
    g_variant_builder_add(
        &pixmaps, "(ii@ay)", width, height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  g_object_unref(source);
  return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
}

GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

struct StatusNotifier::State {
  Handlers handlers;
  std::string id;
  std::string title;
  std::vector<TrayMenuItem> menu;
  GVariant* pixmaps = nullptr;
  std::string bus_name;

  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* introspection = nullptr;
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;

  // Each appearance of a watcher is a new round; a late answer of an earlier
  // round's registration is dropped.
  unsigned round = 0;
  bool registered = false;
  std::optional<bool> reported_held;

  std::weak_ptr<State> self;

  ~State() {
    g_cancellable_cancel(cancellable);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (owner_id) g_bus_unown_name(owner_id);
    if (object_id) g_dbus_connection_unregister_object(connection, object_id);
    if (menu_server) g_object_unref(menu_server);
    if (menu_root) g_object_unref(menu_root);
    if (introspection) g_dbus_node_info_unref(introspection);
    if (connection) g_object_unref(connection);
    if (pixmaps) g_variant_unref(pixmaps);
    g_object_unref(cancellable);
  }

  void report_held(bool held) {
    if (reported_held == held) return;
    reported_held = held;
    if (handlers.held_changed) handlers.held_changed(held);
  }

  // No watcher will show the item from now on (until one appears).
  void drop_watcher() {
    ++round;
    registered = false;
    report_held(false);
  }

  // ---- start-up: bus, exported objects, bus name, then the watcher ----

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<State>> ticket(static_cast<std::weak_ptr<State>*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    auto state = ticket->lock();
    if (!state) {
      if (connection) g_object_unref(connection);
      if (error) g_error_free(error);
      return;
    }
    if (!connection) {
      // No session bus: only the XEmbed tray can show an icon.
      g_error_free(error);
      state->report_held(false);
      return;
    }
    state->connection = connection;
    // The shared session connection ends the process when the bus goes; the
    // tray is no reason to take the launcher down with it.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    if (!state->export_objects()) {
      state->report_held(false);
      return;
    }
    state->owner_id = g_bus_own_name_on_connection(
        connection, state->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        &State::on_name_acquired, &State::on_name_lost, state.get(), nullptr);
  }

  bool export_objects() {
    introspection = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &State::on_method, &State::on_get_property, nullptr, {}};
    object_id = g_dbus_connection_register_object(
        connection, std::string(kItemPath).c_str(),
        g_dbus_node_info_lookup_interface(introspection, kItemInterface), &vtable, this, nullptr,
        nullptr);
    if (!object_id) return false;
    menu_root = dbusmenu_menuitem_new_with_id(0);
    add_menu_items(menu_root, menu);
    menu_server = dbusmenu_server_new(std::string(kMenuPath).c_str());
    dbusmenu_server_set_root(menu_server, menu_root);
    return true;
  }

  struct MenuTicket {
    std::weak_ptr<State> state;
    std::string id;
  };

  void add_menu_items(DbusmenuMenuitem* parent, const std::vector<TrayMenuItem>& items) {
    for (const TrayMenuItem& item : items) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      if (item.id.empty() && item.submenu.empty()) {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
        if (!item.submenu.empty()) {
          dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                         DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
          add_menu_items(entry, item.submenu);
        } else {
          // The menu server runs the click from an idle of its own, which may
          // come after we are gone: the handler holds a weak reference.
          g_signal_connect_data(
              entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
              G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
                auto* ticket = static_cast<MenuTicket*>(data);
                if (auto state = ticket->state.lock(); state && state->handlers.menu_event)
                  state->handlers.menu_event(ticket->id);
              }),
              new MenuTicket{self, item.id},
              [](gpointer data, GClosure*) { delete static_cast<MenuTicket*>(data); },
              GConnectFlags(0));
        }
      }
      dbusmenu_menuitem_child_append(parent, entry);
      g_object_unref(entry);
    }
  }

  static void on_name_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (state->watch_id) return;
    state->watch_id = g_bus_watch_name_on_connection(
        connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &State::on_watcher_appeared,
        &State::on_watcher_vanished, state, nullptr);
  }

  // The name is taken, or the bus went: nothing can be registered from here.
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (state->watch_id) {
      g_bus_unwatch_name(state->watch_id);
      state->watch_id = 0;
    }
    state->drop_watcher();
  }

  // ---- following the watcher ----

  struct RegisterTicket {
    std::weak_ptr<State> state;
    unsigned round;
  };

  static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                                  gpointer data) {
    auto* state = static_cast<State*>(data);
    const unsigned round = ++state->round;
    state->registered = false;
    // Held from now on: the XEmbed icon goes before the host can show ours,
    // so the two never show at once.
    state->report_held(true);
    g_dbus_connection_call(
        connection, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", state->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
        state->cancellable, &State::on_registered, new RegisterTicket{state->self, round});
  }

  static void on_registered(GObject* connection, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RegisterTicket> ticket(static_cast<RegisterTicket*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (reply) g_variant_unref(reply);
    auto state = ticket->state.lock();
    if (state && ticket->round == state->round) {
      if (error) {
        state->drop_watcher();  // refused: the XEmbed icon stands in
      } else {
        state->registered = true;
      }
    }
    if (error) g_error_free(error);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<State*>(data)->drop_watcher();
  }

  // ---- the item's interface ----

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* state = static_cast<State*>(data);
    // ItemIsMenu is false, so a left click on the host's icon is Activate:
    // the toggle. The host opens the exported menu itself on the right
    // button; ContextMenu, SecondaryActivate and Scroll have nothing to do.
    if (g_strcmp0(method, "Activate") == 0 && state->handlers.activate) state->handlers.activate();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(state->id.c_str());
    if (property == "Title") return g_variant_new_string(state->title.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconPixmap") return g_variant_ref(state->pixmaps);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
    if (property == "IconName" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName")
      return g_variant_new_string("");
    if (property == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), state->title.c_str(), "");
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(std::string(kMenuPath).c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }
};

StatusNotifier::StatusNotifier(const TrayConfig& config, Handlers handlers)
    : state_(std::make_shared<State>()) {
  state_->self = state_;
  state_->handlers = std::move(handlers);
  state_->id = config.id;
  state_->title = config.tooltip;
  state_->menu = config.menu;
  state_->pixmaps = icon_pixmaps(config);
  state_->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable, &State::on_bus,
            new std::weak_ptr<State>(state_));
}

StatusNotifier::~StatusNotifier() = default;

bool StatusNotifier::registered() const {
  return state_->registered;
}

}  // namespace pellmora::shell
