#include "menubar/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace ovrin::app {

std::array<uint8_t, kTraySize * kTraySize> trayOpacity(bool dot) {
  std::array<uint8_t, kTraySize * kTraySize> out{};
  for (int y = 0; y < kTraySize; y++) {
    for (int x = 0; x < kTraySize; x++) {
      double d = std::hypot(x - 17.5, y - 17.5);
      // Fully opaque within 1.25 of radius 12, fading out over the next pixel.
      double a = std::clamp(2.25 - std::abs(d - 12), 0.0, 1.0);
      if (dot) a = std::max(a, std::clamp(5.5 - d, 0.0, 1.0));
      out[size_t(y * kTraySize + x)] = uint8_t(a * 255);
    }
  }
  return out;
}

}  // namespace ovrin::app
