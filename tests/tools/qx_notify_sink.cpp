// qx-notify-sink: a stand-in desktop notification service on the session
// bus, for tests of the program's notifications and launcher progress.
//
// Usage: qx-notify-sink [--timeout-ms N] -- COMMAND [ARGS...]
// Owns org.freedesktop.Notifications, listens for
// com.canonical.Unity.LauncherEntry "Update" signals, then runs COMMAND.
// Prints one JSON line per event received:
//   {"notify": {"app": "...", "summary": "...", "body": "..."}}
//   {"launcher": {"uri": "...", "progress": 0.42, "visible": true}}
// and finally {"exit": <COMMAND's exit status>}. Ends when COMMAND has ended
// (and what it sent has been handled) or after the timeout (exit 2).
#include <gio/gio.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// State shared by the callbacks, which get its address as user data. It lives in main's frame, so
// it outlasts the loop that calls them. exit_status stays -1 unless COMMAND exits normally.
struct Sink {
  GMainLoop* loop = nullptr;
  std::vector<std::string> command;
  guint next_id = 1;
  bool started = false;
  int exit_status = -1;
};

// Flushed per line so that a reader on a pipe sees each event as it happens.
void print(const nlohmann::json& line) {
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

// GDBus checks incoming calls against this description, so on_method can unpack Notify's arguments
// with a fixed format string. A change to one needs the same change in the other.
const char kIntrospection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* sink = static_cast<Sink*>(data);
  if (std::strcmp(method, "Notify") == 0) {
    const gchar* app = nullptr;
    guint32 replaces = 0;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // "&s" lends pointers into params, so there is nothing to free. The null targets skip the
    // actions, hints and timeout.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                  nullptr);
    print({{"notify", {{"app", app}, {"summary", summary}, {"body", body}}}});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", sink->next_id++));
    return;
  }
  // Reached for GetServerInformation, the only other method declared. Both paths must answer the
  // invocation, or the caller would wait for a reply.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "qx-notify-sink", "test", "1", "1.2"));
}

void on_launcher(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer) {
  const gchar* uri = nullptr;
  GVariant* props = nullptr;
  // uri is borrowed from params, but props comes with its own reference, which is released below.
  g_variant_get(params, "(&s@a{sv})", &uri, &props);
  double progress = 0;
  gboolean visible = FALSE;
  // A lookup leaves its target alone when the key is missing or has another type, so such an
  // update prints progress 0 and visible false. "b" stores a gboolean, which is wider than a C++
  // bool.
  g_variant_lookup(props, "progress", "d", &progress);
  g_variant_lookup(props, "progress-visible", "b", &visible);
  g_variant_unref(props);
  print({{"launcher", {{"uri", uri}, {"progress", progress}, {"visible", visible != FALSE}}}});
}

void on_child_exit(GPid pid, gint status, gpointer data) {
  auto* sink = static_cast<Sink*>(data);
  g_spawn_close_pid(pid);
  // A COMMAND killed by a signal has no exit status and is reported as -1.
  sink->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Let queued messages from the child reach their handlers first.
  g_timeout_add(
      200,
      [](gpointer d) -> gboolean {
        g_main_loop_quit(static_cast<Sink*>(d)->loop);
        return G_SOURCE_REMOVE;
      },
      sink);
}

// Starts COMMAND only once the name is owned, so its first notification already finds this
// service. The started flag keeps a repeated call from launching it twice.
void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* sink = static_cast<Sink*>(data);
  if (sink->started) return;
  sink->started = true;
  std::vector<gchar*> argv;
  // The pointers refer to the strings in sink->command, which stay unchanged during the spawn; the
  // array must end in a null.
  for (auto& arg : sink->command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the watch below could
  // not get its status.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                     nullptr, nullptr, &pid, &error)) {
    std::fprintf(stderr, "qx-notify-sink: %s\n", error->message);
    g_error_free(error);
    std::exit(3);
  }
  g_child_watch_add(pid, on_child_exit, sink);
}

// Also called when the name could not be obtained in the first place, such as when another
// notification service holds it. The process ends here without an "exit" line.
void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "qx-notify-sink: cannot own org.freedesktop.Notifications\n");
  std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  Sink sink;
  guint timeout_ms = 20000;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc) timeout_ms = std::strtoul(argv[++i], nullptr, 10);
  }
  // The first ++i steps over "--". If there was none, i is already argc, the command stays empty
  // and the usage is printed.
  for (++i; i < argc; ++i) sink.command.emplace_back(argv[i]);
  if (sink.command.empty()) {
    std::fprintf(stderr, "usage: qx-notify-sink [--timeout-ms N] -- COMMAND [ARGS...]\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "qx-notify-sink: no session bus: %s\n", error->message);
    return 3;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
  // The object and the signal subscription are in place before the name is requested, and so
  // before COMMAND can send anything.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, &sink,
                                    nullptr, nullptr);
  g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_launcher, nullptr, nullptr);
  sink.loop = g_main_loop_new(nullptr, FALSE);
  // The outcome arrives through the callbacks once the loop runs, so sink.loop has to exist before
  // that.
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                               on_name_lost, &sink, nullptr);
  bool timed_out = false;
  // Two timers share the delay: this one, added first, marks the timeout and the next one stops
  // the loop, so the flag is set by the time the loop ends.
  g_timeout_add(
      timeout_ms,
      [](gpointer d) -> gboolean {
        *static_cast<bool*>(d) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  g_timeout_add(
      timeout_ms,
      [](gpointer d) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(d));
        return G_SOURCE_REMOVE;
      },
      sink.loop);
  g_main_loop_run(sink.loop);
  // Printed after a timeout too, with -1 if COMMAND is still running. COMMAND's own status appears
  // only here: the return value below is 0 even when it failed.
  print({{"exit", sink.exit_status}});
  g_main_loop_unref(sink.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return timed_out ? 2 : 0;
}
