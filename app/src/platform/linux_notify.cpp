/*
 * Sends notifications and launcher progress as D-Bus messages through GIO. Each of the two calls
 * takes its own reference to the session bus, gives up quietly when there is none, packs its
 * arguments into a GVariant and drops any error. Raw GLib results go into owning pointers, which
 * release them at return.
 */
#include "platform/linux_notify.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace qx {

namespace {

constexpr int kCallTimeoutMs = 5000;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

// The session bus, or nothing when there is none. GIO keeps one shared
// connection per process; this holds a reference to it.
Connection session_bus() {
  GError* raw_error = nullptr;
  Connection bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  // Taken over only to be freed; on success the pointer stays null and the deleter is not run.
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  return bus;
}

}  // namespace

void dbus_notify(std::string_view title, std::string_view body) {
  Connection bus = session_bus();
  if (!bus) return;
  // The "s" format needs a zero-terminated string, which a string_view does not promise, hence the
  // copies.
  std::string summary(title);
  std::string text(body);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Both builders are empty and are used up here. The new variant is floating and the call below
  // takes it over, so args must not be unreferenced.
  GVariant* args = g_variant_new("(susssasa{sv}i)", "QUILLARC", 0u, "", summary.c_str(), text.c_str(), &actions,
                                 &hints, -1);
  GError* raw_error = nullptr;
  std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &raw_error));
  std::unique_ptr<GError, GErrorFree> error(raw_error);
}

void dbus_launcher_progress(TaskbarState state, std::uint64_t percent) {
  Connection bus = session_bus();
  if (!bus) return;
  bool visible = state != TaskbarState::None;
  // Clamped to 1.0: 42 gives 0.42 and 250 gives 1.0, while None gives 0.0 whatever percent holds.
  double fraction = visible ? static_cast<double>(percent > 100 ? 100 : percent) / 100.0 : 0.0;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(fraction));
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  std::string uri(kDesktopEntryUri);
  GError* raw_error = nullptr;
  g_dbus_connection_emit_signal(bus.get(), nullptr, "/com/canonical/unity/launcherentry/quillarc",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", uri.c_str(), &props), &raw_error);
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  // Emitting only queues the signal; the flush blocks until it is written out, so it is not lost
  // if the process ends soon after.
  g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
}

}  // namespace qx
