/*
 * Hosts the page in a WebKitGTK view inside one GTK window and connects it to the rest of the
 * program through callbacks. Requests on the application scheme are answered from the embedded
 * assets, and navigation is confined by a policy handler. Messages from the page arrive in a
 * separate script world and are answered through a reply handle that may outlast the signal.
 * Scripts go the other way only while a live application page is showing. When the web process
 * ends, the page is reloaded until the restart limiter says no, and then the window's stack
 * switches to a plain message.
 */
#include "desktop_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app_origin.hpp"
#include "asset_server.hpp"
#include "page_restarts.hpp"
#include "shell_scripts.hpp"

namespace qx::desktop {

// The state shared by the signal handlers, which receive its address as their data pointer. The
// context is held by reference and must therefore outlive the shell.
struct DesktopShell::Impl {
  const AppContext& context;
  ShellOptions options;
  GtkWidget* window = nullptr;
  WebKitWebContext* web_context = nullptr;  // owned reference
  WebKitWebView* view = nullptr;            // owned by the window
  GtkWidget* stack = nullptr;               // the view, or the message in its place
  ShellMessageHandler on_message;
  std::function<void()> on_loaded;
  std::function<void(std::string_view)> on_log;
  PageRestarts restarts;
  // False from an end of the web process until the next load has committed:
  // there is no document to run a script in.
  bool page_alive = true;
  // The id of the queued reload, or 0 when none is waiting. It keeps a second reload from being
  // queued and lets the destructor cancel the first.
  guint reload_source = 0;

  Impl(const AppContext& c, ShellOptions o) : context(c), options(std::move(o)) {}

  // The view can still report the old address after its process has ended, so the address alone
  // does not prove that there is a document.
  bool showing_app_page() const {
    const char* uri = webkit_web_view_get_uri(view);
    return page_alive && uri != nullptr && on_app_origin(uri);
  }

  std::string page_uri() const { return std::string(kAppOrigin) + "/" + context.window.page; }

  void note(const std::string& line) const {
    if (on_log) on_log(line);
  }
};

namespace {

using Impl = DesktopShell::Impl;

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> asset;
  // The scheme handler is called for any host under the scheme, so the host is checked here as
  // well.
  if (uri != nullptr && on_app_origin(uri)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = serve_asset(impl->context.assets, path ? path : "/");
  }
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The string moves to the heap because WebKit may read the body after this function has
  // returned. GBytes points into it without copying and deletes it with the last reference.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so dropping this one leaves the body alive.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  // Attached to every successful answer whatever its type, so an HTML document cannot be served
  // without the policy.
  soup_message_headers_append(headers, "Content-Security-Policy", impl->context.content_security_policy.c_str());
  // Tells the engine to keep to the declared type, which makes the choice in content_type_for
  // binding.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool allowed_navigation(std::string_view uri) {
  // Frames may show the world site or an inline document; nothing else. An
  // iframe's first empty document needs no navigation, so "about:blank" is
  // refused too (it would blank the page in the top frame).
  std::string world(kWorldSite);
  // The world site must match whole or be followed by "/" or "?", so a longer host name that
  // merely begins the same way is not matched.
  return on_app_origin(uri) || uri == "about:srcdoc" || uri == world ||
         uri.starts_with(world + "/") || uri.starts_with(world + "?");
}

// TRUE means the decision has been made here, FALSE leaves it to WebKit's default handling. The
// navigation step does not tell the top frame from an inner one, so the world site passes it in
// both. The response step does tell them apart, and stops that site from becoming the top
// document.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A request for a new window is dropped, not redirected into the existing view.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !allowed_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
    bool main = webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
    // The top document stays on the application origin; nothing is ever
    // saved as a download.
    if ((main && (uri == nullptr || !on_app_origin(uri))) ||
        !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::string text;
  // A message that is not a string is still passed on, as empty text, so the handler gets to
  // answer it.
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  // Taken when the message arrives, since the view may have moved to another document by the time
  // the handler finishes.
  const char* uri = webkit_web_view_get_uri(impl->view);
  std::string document_uri = uri ? uri : "";
  // The reply is given once, on the main thread, whoever answers; the
  // handles stay referenced until then.
  struct Pending {
    JSCContext* js;
    WebKitScriptMessageReply* reply;
    Pending(JSCContext* context, WebKitScriptMessageReply* r)
        : js(static_cast<JSCContext*>(g_object_ref(context))), reply(webkit_script_message_reply_ref(r)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
  };
  // Shared ownership lets respond be copied and kept by the handler. The context and the reply are
  // released when the last copy goes.
  auto pending = std::make_shared<Pending>(jsc_value_get_context(value), reply);
  auto respond = [pending](std::string answer) {
    JSCValue* result = jsc_value_new_string(pending->js, answer.c_str());
    // Nothing here guards against a second call, so the handler must call respond no more than
    // once, and on the main thread.
    webkit_script_message_reply_return_value(pending->reply, result);
    g_object_unref(result);
  };
  if (!impl->on_message) {
    // Answering at once keeps the page's promise from waiting on a handler that was never set.
    respond("{\"id\":null,\"err\":\"no handler\"}");
    return TRUE;
  }
  impl->on_message(std::move(text), std::move(document_uri), std::move(respond));
  // TRUE tells WebKit that the message is taken care of, even if the reply is still to come.
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Commit comes before finish within a load, so the flag is already set again when the check
  // below reads it.
  if (event == WEBKIT_LOAD_COMMITTED) impl->page_alive = true;
  // WebKit also reports a failed load as finished, hence the check that an application page is
  // really showing.
  if (event == WEBKIT_LOAD_FINISHED && impl->on_loaded && impl->showing_app_page()) impl->on_loaded();
}

// The window's content once the page has ended too often: plain GTK, with
// the one way out that a frameless window otherwise lacks.
GtkWidget* make_page_message(GtkWidget* window) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* label = gtk_label_new(
      "QUILLARC's page stopped three times within a minute, so it is not loaded again.\n\n"
      "A download that is running goes on until you close this window; the next start\n"
      "picks up where it left off. QUILLARC's log says why the page stopped.");
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  GtkWidget* close = gtk_button_new_with_label("Close QUILLARC");
  gtk_widget_set_halign(close, GTK_ALIGN_CENTER);
  // Swapped, so that gtk_window_close receives the window instead of the button that was clicked.
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), window);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
#ifdef QX_DESKTOP_TEST_HOOKS
  // Test builds: say on standard output when the message is on screen.
  if (std::getenv("QX_REPORT_SHELL") != nullptr) {
    g_signal_connect(box, "map", G_CALLBACK(+[](GtkWidget*, gpointer) {
                       std::printf("page-message shown\n");
                       std::fflush(stdout);
                     }),
                     nullptr);
  }
#endif
  return box;
}

// Ends requested through the API are filtered out by the caller, which leaves the memory limit and
// crashes to name.
const char* ending_text(WebKitWebProcessTerminationReason reason) {
  return reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit" : "crashed";
}

gboolean reload_page(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Cleared because returning G_SOURCE_REMOVE destroys this source. A stale id would block later
  // reloads and make the destructor remove a source that no longer exists.
  impl->reload_source = 0;
  webkit_web_view_load_uri(impl->view, impl->page_uri().c_str());
  return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The shell never ends the process itself; such an end is not a fault.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // Set before anything else, so that run_in_shell_world drops scripts until a new document has
  // committed.
  impl->page_alive = false;
  std::string what = std::string("page: the web process ") + ending_text(reason);
  // Asked once for each end of the process. A yes leads to a reload, a no leaves the message up
  // with no further load from here.
  if (impl->restarts.should_reload(PageRestarts::Clock::now())) {
    impl->note(what + "; loading the page again");
    // The load waits for the main loop to become idle, so it starts after this signal has been
    // delivered rather than inside it.
    if (impl->reload_source == 0) impl->reload_source = g_idle_add(reload_page, impl);
    return;
  }
  impl->note(what + ", the third time within a minute; showing a message instead of loading the page again");
  // The view stays in the stack, merely hidden. page_alive remains false, so scripts sent to it
  // are still dropped.
  gtk_stack_set_visible_child_name(GTK_STACK(impl->stack), "message");
}

#ifdef QX_DESKTOP_TEST_HOOKS
// Test builds only: WebKitWebDriver's session drives the one window "main".
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quillarc");
  webkit_application_info_set_version(info, static_cast<guint64>(impl->context.version.major),
                                      static_cast<guint64>(impl->context.version.minor),
                                      static_cast<guint64>(impl->context.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     // The driver is handed the existing view instead of a new one. WebKit accepts
                     // it because the view was constructed as controlled by automation.
                     return static_cast<Impl*>(d)->view;
                   }),
                   impl);
}
#endif

GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                                 kIconSize * 4, nullptr, nullptr);
  // The first pixbuf only borrows the icon's bytes. The copy owns its pixels and so does not
  // depend on the lifetime of the WindowIcon.
  GdkPixbuf* own = gdk_pixbuf_copy(borrowed);
  g_object_unref(borrowed);
  return own;
}

// A 2D canvas is drawn on the CPU, not through Skia's GPU context. With
// WebKitGTK 2.50 the web process now and then ended while the page animated
// its canvases (the portal's water, the rail's sparkline): a release
// assertion inside Skia's GPU resource cache, reached from the flush of a
// GPU-drawn canvas, the cache most likely left inconsistent by a release
// from another thread. It happened with software GL (Mesa) and more often on a busy
// machine. The page's canvases are small; on the CPU they cost little, and
// that path does not touch the GPU resource cache.
void draw_canvas_on_cpu(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    // Features are looked up by identifier. If the library lists none of this name, the settings
    // stay as they were.
    if (std::string_view(webkit_feature_get_identifier(feature)) == "CanvasUsesAcceleratedDrawing") {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

// The parts are made in order of dependence: the web context with its scheme, the content manager
// with its scripts, the settings, then the view that takes all three, and last the window around
// it. Nothing is shown or loaded until load is called.
DesktopShell::DesktopShell(const AppContext& context, ShellOptions options)
    : impl_(std::make_unique<Impl>(context, std::move(options))) {
  Impl& s = *impl_;
  std::string data_dir = s.options.data_dir.string();
  std::string cache_dir = s.options.cache_dir.string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  s.web_context = webkit_web_context_new_with_website_data_manager(data);
  // The web context keeps its own reference to the data manager, so this one can be given up.
  g_object_unref(data);
  webkit_web_context_set_cache_model(s.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kAppScheme);
  // Registered before the view exists, so the first load already finds its handler.
  webkit_web_context_register_uri_scheme(s.web_context, scheme.c_str(), serve_request, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
  // Marks the scheme as secure, so WebKit does not treat its pages as insecure content. The next
  // call lets the scheme take part in CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
#ifdef QX_DESKTOP_TEST_HOOKS
  if (s.options.automation) {
    webkit_web_context_set_automation_allowed(s.web_context, TRUE);
    g_signal_connect(s.web_context, "automation-started", G_CALLBACK(on_automation_started), &s);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Both scripts are limited to this pattern and to the top frame, so a framed world page receives
  // neither.
  std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string page_script(page_interface_script());
  std::string world_script(shell_world_script());
  WebKitUserScript* page = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  // The relay runs in an isolated script world. It shares the document with the page but not its
  // JavaScript globals, and the message handler registered below exists only in that world.
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kShellWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(relay);
  webkit_user_script_unref(page);
  std::string signal = std::string("script-message-with-reply-received::") + kShellHandler;
  // Connected before the handler is registered, so no message can arrive while nobody is
  // listening.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &s);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kShellHandler, kShellWorld);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  draw_canvas_on_cpu(settings);
#ifdef QX_DESKTOP_TEST_HOOKS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif

  // The context, content manager and automation flag can only be given at construction, so the
  // view is made with g_object_new and not changed afterwards.
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        s.options.automation ? TRUE : FALSE, nullptr));
  // The view now holds references of its own to the content manager and the settings.
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(decide_policy), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);
  // Returning null means no view is created, a second barrier behind the refusal in decide_policy.
  g_signal_connect(s.view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  // Dropped files are never taken: the view accepts no drop at all, also
  // after its own realize has set it up as a drop target again.
  gtk_drag_dest_unset(GTK_WIDGET(s.view));
  g_signal_connect_after(s.view, "realize", G_CALLBACK(+[](GtkWidget* view, gpointer) { gtk_drag_dest_unset(view); }),
                         nullptr);

  const WindowConfig& config = s.context.window;
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), config.title.c_str());
  gtk_widget_set_name(s.window, config.label.c_str());
  gtk_window_set_role(GTK_WINDOW(s.window), config.label.c_str());
  gtk_window_set_decorated(GTK_WINDOW(s.window), config.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(GTK_WINDOW(s.window), config.resizable ? TRUE : FALSE);
  gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);
  // The size is requested on the view, not the window: a GTK window that is not resizable takes
  // its size from its content, 1360 by 760 by default.
  gtk_widget_set_size_request(GTK_WIDGET(s.view), static_cast<int>(config.width), static_cast<int>(config.height));
  GdkPixbuf* icon = icon_pixbuf(s.context.icon);
  gtk_window_set_icon(GTK_WINDOW(s.window), icon);
  g_object_unref(icon);
  s.stack = gtk_stack_new();
  // These two names are what load and the termination handler use to switch the visible child.
  gtk_stack_add_named(GTK_STACK(s.stack), GTK_WIDGET(s.view), "page");
  gtk_stack_add_named(GTK_STACK(s.stack), make_page_message(s.window), "message");
  gtk_container_add(GTK_CONTAINER(s.window), s.stack);
  // Closing the window ends the GTK main loop, and with it the program's run.
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
}

DesktopShell::~DesktopShell() {
  // A reload still waiting would otherwise run with a pointer to the destroyed Impl.
  if (impl_->reload_source != 0) g_source_remove(impl_->reload_source);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

// The three handlers may be set at any time. A message that arrives before its handler gets an
// error reply, while load and log notices are simply skipped.
void DesktopShell::set_message_handler(ShellMessageHandler handler) { impl_->on_message = std::move(handler); }
void DesktopShell::set_load_finished_handler(std::function<void()> handler) { impl_->on_loaded = std::move(handler); }
void DesktopShell::set_log_handler(std::function<void(std::string_view)> handler) {
  impl_->on_log = std::move(handler);
}

void DesktopShell::load() {
  // Comes first because GtkStack only switches to a child that is itself visible. It also readies
  // the message child for a later switch.
  gtk_widget_show_all(impl_->window);
  gtk_stack_set_visible_child_name(GTK_STACK(impl_->stack), "page");
  webkit_web_view_load_uri(impl_->view, impl_->page_uri().c_str());
}

void DesktopShell::fit_main_window() {
  GtkWidget* window = impl_->window;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  // There is no GdkWindow until the window has been realized, so a call before load changes
  // nothing.
  if (gdk_window == nullptr) return;
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  // fit_size is given physical pixels and the scale: a monitor of 1280 by 720 logical pixels at
  // scale 2 is passed as 2560, 1440 and 2.
  int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK reports the geometry in logical pixels already.
  FitResult fit = fit_size(static_cast<double>(area.width) * scale, static_cast<double>(area.height) * scale, scale);
  if (!fit.changed || fit.width <= 0 || fit.height <= 0) return;
  // The size request acts as a minimum, so it has to be lowered before the window can shrink.
  gtk_widget_set_size_request(GTK_WIDGET(impl_->view), fit.width, fit.height);
  gtk_window_resize(GTK_WINDOW(window), fit.width, fit.height);
  // The monitor's own offset is added, which matters with several monitors: with x 1920, width
  // 1280 and a fitted width of 1200, the window goes to 1920 + 40 = 1960.
  gtk_window_move(GTK_WINDOW(window), area.x + (area.width - fit.width) / 2, area.y + (area.height - fit.height) / 2);
}

// A script sent while no application page is live is dropped, not queued. No callback is passed,
// so its result and its errors are not reported to the caller.
void DesktopShell::run_in_shell_world(const std::string& script) {
  if (!impl_->showing_app_page()) return;
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), kShellWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

void DesktopShell::minimize() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }
// Requests a close in the same way as the button on the message page, so both lead to the window's
// destroy handler.
void DesktopShell::close() { gtk_window_close(GTK_WINDOW(impl_->window)); }

void DesktopShell::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  // The pointer is queried directly because this method is given no GTK event to take the root
  // coordinates from.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The 1 is the primary mouse button, which the window manager takes as the one held during the
  // move.
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, GDK_CURRENT_TIME);
}

// Both accessors lend their pointers without adding a reference, so callers must not unref them.
GtkWidget* DesktopShell::window() const { return impl_->window; }
WebKitWebView* DesktopShell::web_view() const { return impl_->view; }

}  // namespace qx::desktop
