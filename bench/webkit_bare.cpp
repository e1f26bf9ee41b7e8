// A bare WebKitGTK window of the program's size that loads a page from disk
// and prints "load-finished <realtime ns>" once the load has finished, then
// "first-contentful-paint <realtime ms>" (the page's own paint timing): the
// yardstick beside quillarc in scripts/bench_startup.sh and
// scripts/bench_idle.sh.
//
//   webkit_bare PAGE.html
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

namespace {

// Resolves with the wall-clock time of the page's first contentful paint.
constexpr const char kFirstPaint[] = R"JS(
return await new Promise((resolve) => {
  const look = () => {
    const e = performance.getEntriesByName('first-contentful-paint')[0];
    if (e) resolve(performance.timeOrigin + e.startTime);
    return !!e;
  };
  if (!look()) new PerformanceObserver(look).observe({ type: 'paint', buffered: true });
});
)JS";

void print_first_paint(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value == nullptr) return;
  std::printf("first-contentful-paint %.1f\n", jsc_value_to_double(value));
  std::fflush(stdout);
  g_object_unref(value);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::printf("load-finished %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stdout);
  webkit_web_view_call_async_javascript_function(view, kFirstPaint, -1, nullptr, nullptr, nullptr, nullptr,
                                                 print_first_paint, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: webkit_bare PAGE.html\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_widget_set_size_request(view, 1360, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
