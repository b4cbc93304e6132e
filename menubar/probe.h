// A window onto the running application for programs that drive it as a
// user would, such as the browser tests. With OVRIN_UI_PROBE naming a
// private folder, the application writes what its panel shows to panel.json
// there (replaced atomically whenever it changes), and takes commands, one a
// line, from the pipe named "input" that it makes there:
//
//   press LABEL   clicks the visible button with this text or accessibility
//                 label, as a pointer would
//   shoot NAME    saves a picture of the panel as NAME.png in the folder
//                 (NAME: letters, digits, "-" and "_")
//   escape        presses Escape in the panel, which hides it (minimises
//                 it without a tray)
//
// After each command, panel.json counts it in "handled" and tells in "last"
// whether it worked. The probe only reads the panel and presses its buttons:
// the application behaves as it does without it. UI thread only.
//
//   auto probe = menubar::Probe::FromEnvironment(panel, desktop.Window());
#pragma once

#include <memory>
#include <string>

class QWidget;

namespace ovrin::menubar {

struct panel;

class Probe {
 public:
  // Nothing when OVRIN_UI_PROBE is not set, or (logged) when its pipe
  // cannot be made.
  static std::unique_ptr<Probe> FromEnvironment(panel& p, QWidget* window);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  struct Impl;

 private:
  explicit Probe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::menubar
