// The menu-bar item's picture, drawn rather than loaded: a ring, and with the
// dot flag a dot in its middle, on a 36 × 36 grid of black pixels that differ
// only in their opacity, so that the system can tint it as a template image.
#pragma once

#include <array>
#include <cstdint>

namespace ovrin::app {

inline constexpr int kTraySize = 36;

// The opacity (0-255) of each pixel, row by row.
std::array<uint8_t, kTraySize * kTraySize> trayOpacity(bool dot);

}  // namespace ovrin::app
