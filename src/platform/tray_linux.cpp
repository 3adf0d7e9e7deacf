#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/files.h"
#include "base/product.h"
#include "base/signal.h"
#include "platform/tray.h"

// A StatusNotifierItem (the freedesktop tray protocol, what KDE, GNOME with
// the AppIndicator extension, XFCE and most panels host) through
// libayatana-appindicator, with a GTK menu exported over D-Bus.
namespace platform {

struct Tray::Impl {
  base::OneShot quit;
  std::atomic<GMainLoop*> loop{nullptr};
};

namespace {

struct Click {
  const TrayConfig* config;
  std::size_t index;
};

// A panel that shows tray icons registers itself with this watcher; without
// one an icon would go nowhere.
bool WatcherPresent() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool present = false;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return present;
}

// The icon is handed to the panel as a file in a folder of its own.
std::string WriteIcon(const std::string& png) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base =
      runtime != nullptr && *runtime != '\0'
          ? std::string(runtime)
          : "/tmp/" + std::string(base::kProgramName) + "-" + std::to_string(getuid());
  std::string dir = base::JoinPath(base, base::kTrayIconName);
  if (!base::MakeDirs(dir).ok()) return "";
  const std::string icon = base::JoinPath(dir, std::string(base::kTrayIconName) + ".png");
  if (!base::WriteFileAtomic(icon, png).ok()) return "";
  return dir;
}

GtkWidget* BuildMenu(const TrayConfig& config, std::vector<Click>& clicks) {
  GtkWidget* menu = gtk_menu_new();
  clicks.reserve(config.items.size());
  for (std::size_t i = 0; i < config.items.size(); ++i) {
    const auto& item = config.items[i];
    if (item.title.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
    if (!item.tooltip.empty()) gtk_widget_set_tooltip_text(entry, item.tooltip.c_str());
    clicks.push_back({&config, i});
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* click = static_cast<Click*>(data);
                       if (click->config->onClick) click->config->onClick(click->index);
                     }),
                     &clicks.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void Log(const TrayConfig& config, const std::string& line) {
  if (config.log) config.log(line);
}

}  // namespace

Tray::Tray() : impl_(std::make_unique<Impl>()) {}
Tray::~Tray() = default;

void Tray::Quit() {
  impl_->quit.Close();
  // Safe from any thread: the idle callback runs on the loop's own thread.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (GMainLoop* loop = impl->loop.load()) g_main_loop_quit(loop);
        return G_SOURCE_REMOVE;
      },
      impl_.get());
}

void Tray::Run(const TrayConfig& config) {
  if (impl_->quit.IsClosed()) return;
  if (!WatcherPresent()) {
    Log(config,
        "no system tray (no StatusNotifierWatcher on the session bus): running without a tray "
        "icon");
    impl_->quit.Wait();
    return;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    Log(config, "no system tray (the display cannot be opened): running without a tray icon");
    impl_->quit.Wait();
    return;
  }
  const std::string iconDir = WriteIcon(config.iconPng);
  AppIndicator* indicator =
      app_indicator_new_with_path(base::kProgramName, base::kTrayIconName,
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDir.c_str());
  app_indicator_set_title(indicator, config.tooltip.c_str());
  std::vector<Click> clicks;
  GtkWidget* menu = BuildMenu(config, clicks);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Panels show the menu on a click; the middle button (what this protocol
  // offers besides) opens the dashboard, like a double click on Windows.
  GList* entries = gtk_container_get_children(GTK_CONTAINER(menu));
  if (entries != nullptr) {
    app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(entries->data));
    g_list_free(entries);
  }
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  impl_->loop = loop;
  // A Quit that came before the loop existed found nothing to stop.
  if (!impl_->quit.IsClosed()) g_main_loop_run(loop);
  impl_->loop = nullptr;
  g_main_loop_unref(loop);

  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator);
  gtk_widget_destroy(menu);
}

}  // namespace platform
