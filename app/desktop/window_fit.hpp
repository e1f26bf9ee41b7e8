// fit_main_window's arithmetic, apart from GTK so that it can be checked
// alone. Pure; safe from any thread.
#pragma once

namespace qx::desktop {

struct FitResult {
  int width;
  int height;
  bool changed;  // false: the window keeps its configured 1360 x 760
};

// The monitor's size in physical pixels divided by its scale factor, less
// 16 x 64, capped at 1360 x 760.
FitResult fit_size(double monitor_width_px, double monitor_height_px, double scale);

}  // namespace qx::desktop
