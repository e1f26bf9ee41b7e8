// One window per settings folder on the session bus: the program registers
// as a unique GtkApplication whose name comes from its settings folder, so a
// second start on the same folder brings the first window forward and ends,
// while programs on other settings folders run side by side. Without a
// session bus the registration is a plain local one; the settings folder's
// lock (start-up) then keeps a second program off.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

namespace qx::desktop {

// "io.quillarc.Quillarc.s" and the first 16 hex digits of the folder's
// SHA-256: a valid application id for any folder.
std::string application_id(const std::filesystem::path& settings_dir);

class SingleInstance {
 public:
  // Registers (after gtk_init). `replacing`: this start replaces the running
  // build (a self-update's "postupdate"), so it takes the name over instead
  // of handing over to the build that is ending.
  SingleInstance(const std::filesystem::path& settings_dir, bool replacing);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // True when another program holds the name: it has been asked to bring
  // its window forward, and this start should end.
  bool handed_over() const { return handed_over_; }
  // From now on a later start brings `window` to the front.
  void present_on_activate(GtkWidget* window);

 private:
  GtkApplication* app_ = nullptr;
  bool handed_over_ = false;
};

}  // namespace qx::desktop
