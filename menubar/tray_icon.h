// The program's picture, drawn rather than loaded: a ring, and with the dot
// flag a dot in its middle, on a square grid of pixels that differ only in
// their opacity. At 36 × 36 in black it is the menu-bar item's template image
// (the system tints it); in the ring's colour, at any size, it is the
// application's icon: the window's, the tray's where the system does not
// tint, and the one the packages install (drawn by the build).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ovrin::menubar {

inline constexpr int kTraySize = 36;
// The ring's colour (0xRRGGBB), light and dark backgrounds alike.
inline constexpr uint32_t kRingColour = 0x0a84ff;

// The opacity (0-255) of each pixel of a size × size picture, row by row.
std::vector<uint8_t> ringOpacity(int size, bool dot);

// The menu-bar item's picture: ringOpacity(kTraySize, dot).
std::array<uint8_t, kTraySize * kTraySize> trayOpacity(bool dot);

}  // namespace ovrin::menubar
