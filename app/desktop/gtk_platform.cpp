/*
 * Passes folder, notification, progress and process calls straight to the Linux backend, and adds
 * the two services that need the window. A folder choice moves from the calling worker to the main
 * thread, and the worker sleeps until the dialog closes. Focus travels the other way: the main
 * thread stores the window's active state in an atomic flag, which other threads read without
 * touching GTK. Until attach_main_window has run, dialogs have no parent and the window counts as
 * unfocused.
 */
#include "gtk_platform.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "main_thread.hpp"

namespace qx::desktop {

namespace {

#ifdef QX_DESKTOP_TEST_HOOKS
// Test builds only: QX_TEST_FOLDER_ANSWER names the folder a test chooses
// (empty: cancel) in place of the player's answer.
const char* test_answer() { return std::getenv("QX_TEST_FOLDER_ANSWER"); }
#endif

std::optional<std::filesystem::path> run_folder_dialog(GtkWidget* parent, const std::string& title) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent ? GTK_WINDOW(parent) : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  std::optional<std::filesystem::path> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // GTK hands over an allocated string, freed here by g_free. It is null when the choice has no
    // local path, which then counts as a cancel.
    std::unique_ptr<char, decltype(&g_free)> name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)), g_free);
    if (name) chosen = std::filesystem::path(name.get());
  }
  // gtk_dialog_run leaves the dialog alive, so it is destroyed here on both outcomes, after the
  // name has been read from it.
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

void GtkPlatform::attach_main_window(GtkWidget* window) {
  window_ = window;
  // The handler keeps a bare pointer to this object, which must therefore outlive the window's
  // signals.
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer self) {
                     static_cast<GtkPlatform*>(self)->focused_ =
                         gtk_window_is_active(GTK_WINDOW(object)) == TRUE;
                   }),
                   this);
  // The signal reports changes only; a window already active at this point would otherwise read as
  // unfocused until its next change.
  focused_ = gtk_window_is_active(GTK_WINDOW(window)) == TRUE;
}

std::optional<std::filesystem::path> GtkPlatform::app_data_dir() { return linux_.app_data_dir(); }
std::optional<std::filesystem::path> GtkPlatform::executable_path() { return linux_.executable_path(); }
void GtkPlatform::notify(std::string_view title, std::string_view body) { linux_.notify(title, body); }
void GtkPlatform::set_taskbar_progress(TaskbarState state, std::uint64_t percent) {
  linux_.set_taskbar_progress(state, percent);
}
Status GtkPlatform::open_folder(const std::filesystem::path& folder) { return linux_.open_folder(folder); }
Status GtkPlatform::open_url(std::string_view url) { return linux_.open_url(url); }
std::filesystem::path GtkPlatform::windows_folder() { return linux_.windows_folder(); }
Status GtkPlatform::spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return linux_.spawn_detached(program, args);
}
void GtkPlatform::exit_process(int status) { linux_.exit_process(status); }

std::optional<std::filesystem::path> GtkPlatform::pick_folder(std::string_view title) {
  // Tested before the test answer, so a call from the main thread gets nothing in test builds too.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
#ifdef QX_DESKTOP_TEST_HOOKS
  if (const char* answer = test_answer()) {
    if (answer[0] == '\0') return std::nullopt;
    return std::filesystem::path(answer);
  }
#endif
  std::string text(title);
  // window_ is read inside the lambda, hence on the main thread, as its declaration demands.
  return run_on_main_and_wait<std::optional<std::filesystem::path>>(
      [this, text] { return run_folder_dialog(window_, text); });
}

bool GtkPlatform::window_focused(std::string_view label) { return label == "main" && focused_.load(); }

}  // namespace qx::desktop
