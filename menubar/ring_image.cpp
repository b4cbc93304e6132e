/*
 * Paints one flat colour through the opacity map from ringOpacity, and gathers several sizes of
 * the result into one icon.
 */
#include "menubar/ring_image.h"

#include <QPixmap>

#include "menubar/tray_icon.h"

namespace ovrin::menubar {

QImage ringImage(int size, bool dot, bool coloured) {
  auto alpha = ringOpacity(size, dot);
  const int r = coloured ? int(kRingColour >> 16) : 0, g = coloured ? int((kRingColour >> 8) & 0xff) : 0,
            b = coloured ? int(kRingColour & 0xff) : 0;
  QImage img(size, size, QImage::Format_ARGB32);
  for (int y = 0; y < size; y++) {
    // The map runs row by row: at size 16, x = 3 and y = 2 read entry 35.
    for (int x = 0; x < size; x++) img.setPixel(x, y, qRgba(r, g, b, alpha[size_t(y * size + x)]));
  }
  return img;
}

QIcon appIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(ringImage(size, false, true)));
  return icon;
}

}  // namespace ovrin::menubar
