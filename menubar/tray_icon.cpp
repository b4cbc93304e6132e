#include "menubar/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace ovrin::menubar {

std::vector<uint8_t> ringOpacity(int size, bool dot) {
  // The geometry of the 36-pixel picture, scaled: the ring's middle at radius
  // 12, fully opaque within 1.25 of it and fading out over the next pixel;
  // the dot of radius 5.
  const double scale = double(size) / kTraySize;
  const double centre = size / 2.0 - 0.5, radius = 12 * scale, half = 1.25 * scale, dotRadius = 5 * scale;
  std::vector<uint8_t> out(size_t(size) * size_t(size));
  for (int y = 0; y < size; y++) {
    for (int x = 0; x < size; x++) {
      double d = std::hypot(x - centre, y - centre);
      double a = std::clamp(half + 1 - std::abs(d - radius), 0.0, 1.0);
      if (dot) a = std::max(a, std::clamp(dotRadius + 0.5 - d, 0.0, 1.0));
      out[size_t(y * size + x)] = uint8_t(a * 255);
    }
  }
  return out;
}

std::array<uint8_t, kTraySize * kTraySize> trayOpacity(bool dot) {
  auto v = ringOpacity(kTraySize, dot);
  std::array<uint8_t, kTraySize * kTraySize> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

}  // namespace ovrin::menubar
