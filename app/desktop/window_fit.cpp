/*
 * Works out the main window's size from the monitor's.
 */
#include "window_fit.hpp"

#include <algorithm>

namespace qx::desktop {

FitResult fit_size(double monitor_width_px, double monitor_height_px, double scale) {
  constexpr int kWidth = 1360, kHeight = 760;
  if (scale <= 0) scale = 1;
  double available_w = monitor_width_px / scale - 16;
  double available_h = monitor_height_px / scale - 64;
  // 1920 x 1080 at scale 1.5 gives 1264 x 656, so changed is true; the cast drops a fraction.
  int width = static_cast<int>(std::min<double>(available_w, kWidth));
  int height = static_cast<int>(std::min<double>(available_h, kHeight));
  return {width, height, width < kWidth || height < kHeight};
}

}  // namespace qx::desktop
