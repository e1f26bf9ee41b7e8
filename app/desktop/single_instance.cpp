#include "single_instance.hpp"

#include "base/sha256.hpp"

namespace qx::desktop {

std::string application_id(const std::filesystem::path& settings_dir) {
  return "io.quillarc.Quillarc.s" + sha256_hex(settings_dir.string()).substr(0, 16);
}

SingleInstance::SingleInstance(const std::filesystem::path& settings_dir, bool replacing) {
  int flags = G_APPLICATION_ALLOW_REPLACEMENT;
  if (replacing) flags |= G_APPLICATION_REPLACE;
  app_ = gtk_application_new(application_id(settings_dir).c_str(), static_cast<GApplicationFlags>(flags));
  // A failed registration (a broken bus) leaves the program local, like no bus.
  if (!g_application_register(G_APPLICATION(app_), nullptr, nullptr)) return;
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    g_application_activate(G_APPLICATION(app_));
    // The call goes out before this start ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    handed_over_ = true;
  }
}

SingleInstance::~SingleInstance() { g_object_unref(app_); }

void SingleInstance::present_on_activate(GtkWidget* window) {
  // Let go with the window, should it go before this object.
  g_signal_connect_object(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                            gtk_window_present(GTK_WINDOW(data));
                          }),
                          window, GConnectFlags{});
}

}  // namespace qx::desktop
