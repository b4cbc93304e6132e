// The program's picture (tray_icon.h) as a Qt image: black for the menu-bar
// item's template, or in the ring's colour for the application's icon.
#pragma once

#include <QIcon>
#include <QImage>

namespace ovrin::menubar {

QImage ringImage(int size, bool dot, bool coloured);

// The application's icon (coloured, without the dot) at the usual sizes.
QIcon appIcon();

}  // namespace ovrin::menubar
