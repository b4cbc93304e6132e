// The desktop as the windowed application sees it: the menu-bar (tray) item,
// the panel window, dialogs, the clipboard, notifications, quitting and
// running steps on the UI thread. One Qt implementation serves every
// platform (desktop.cpp); the header names no Qt type, so the application
// code and its tests stay toolkit-neutral. Tests derive from it to answer
// dialogs and to record what would have been opened or notified.
//
// Everything but Post and PostAndWait runs on the UI thread.
//
//   Desktop d;                       // after the QApplication exists
//   d.MakeTray([&] { toggle(); });
//   d.MakeWindow(panel, [&] { return quitting; });
//   d.Post([&] { panel.code.Set(""); });   // from any thread
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

class QWidget;

namespace ovrin::menubar {

struct panel;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct MessageDialog {
  std::string type;  // "warning" or "info"
  std::string title, message, detail;
  std::vector<std::string> buttons;  // in order
  int defaultButton = -1;            // the index of the default button; -1: the last
};

struct FolderDialog {
  std::string title, button, message;
  std::string dir;  // the folder it opens in
};

struct Notification {
  std::string id, title, body;
};

class Desktop {
 public:
  Desktop();
  virtual ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // --- the UI thread
  // Runs fn on the UI thread later (any thread; never waits).
  void Post(std::function<void()> fn);
  // Runs fn on the UI thread and waits for it to finish; false when ctx ended
  // or 30 seconds passed first (fn may then still run, so it must own what it
  // uses). From the UI thread itself fn runs at once.
  bool PostAndWait(const base::Context& ctx, std::function<void()> fn);

  // --- the menu-bar item
  // Whether the desktop has a place for the item (a system tray, the menu bar).
  virtual bool TrayAvailable() const;
  // Creates and shows the item with the picture without dot; onClick toggles
  // the window. Error when it cannot be made.
  base::Result<void> MakeTray(std::function<void()> onClick);
  bool TrayShown() const;
  void SetTrayDot(bool dot);
  bool TrayDot() const;
  // The item's rectangle on the screen; width 0 when unknown.
  virtual Rect TrayRect() const;
  void RemoveTray();

  // --- the panel window
  // Makes the hidden panel window with the panel's views. With a tray it is
  // a frameless, always-on-top panel that hides when it loses the focus;
  // without one, a normal window that minimises instead of hiding, so that
  // it stays reachable. quitting says whether a close may really close.
  void MakeWindow(panel& p, std::function<bool()> quitting);
  QWidget* Window() const;
  bool WindowVisible() const;
  // Whether the window hid itself a moment ago because it lost the focus.
  bool JustHidden() const;
  void HideWindow();
  // Shows the window with its left top corner there, or centred on the
  // screen when nothing is given, and gives it the focus.
  void ShowWindow(std::optional<std::pair<int, int>> at);
  int WindowWidth() const;
  // The work area (left edge and width in x and width) of the display
  // nearest to the point.
  Rect WorkAreaNear(int x, int y) const;

  // --- dialogs and the rest
  // The index of the button chosen; an error when the dialog could not be shown.
  virtual base::Result<int> Message(const MessageDialog& d);
  // The folders chosen (none when cancelled).
  virtual base::Result<std::vector<std::string>> ChooseFolders(const FolderDialog& d);
  virtual void Copy(const std::string& text);
  virtual bool NotificationsSupported() const;
  virtual void Notify(const Notification& n, std::function<void()> onClick);
  // Opens an address or a folder with the platform's opener (blocks: call it
  // off the UI thread).
  virtual base::Result<void> Open(const base::Context& ctx, const std::string& target);
  virtual bool OpenAtLogin() const;
  virtual base::Result<void> SetOpenAtLogin(bool on);
  // Ends the toolkit's loop.
  void Quit();

  struct Impl;

 protected:
  std::unique_ptr<Impl> impl_;
};

// The PNG of the menu-bar item's picture.
std::string trayPNG(bool dot);

}  // namespace ovrin::menubar
