// The panel's views: the window content built on the panel model with Qt
// Widgets. Every text, condition and list follows the model fields it reads,
// so the panel changes by itself when the application writes the model. UI
// thread only.
//
//   QWidget* content = menubar::buildView(panel);   // once, for the panel window
#pragma once

#include <string>
#include <string_view>

class QWidget;
class QString;

namespace ovrin::menubar {

struct panel;

// The whole window content (parentless; the caller takes it).
QWidget* buildView(panel& p);
// The style sheet of the panel's style roles, for a light or a dark desktop.
QString panelStyle(bool dark);
// A text as a label shows it: invalid UTF-8 replaced, and long runs without
// white space given places to break (zero-width spaces), so that a long path
// or command wraps inside the window instead of widening it.
std::string breakable(std::string_view text);
// A question's detail as its card shows it: at most 12 lines and 800
// characters, with "…" where it was cut.
std::string shownDetail(std::string_view detail);

}  // namespace ovrin::menubar
