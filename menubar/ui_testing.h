// What the panel's and the application's tests share: a desktop that answers
// dialogs and records what it would have opened, copied or notified; waiting
// while the UI thread's events run; finding controls as a user would, by
// their text or their accessibility label.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "menubar/desktop.h"

namespace ovrin::menubar::testing {

using namespace std::chrono_literals;

// Runs the UI thread's events until pred holds or limit passes.
inline bool pump(const std::function<bool()>& pred, base::Duration limit = 10s) {
  auto end = base::Clock::now() + limit;
  for (;;) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (pred()) return true;
    if (base::Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

class TestDesktop : public Desktop {
 public:
  bool tray = true;
  Rect trayRect{};
  std::vector<int> answers;  // the button chosen in the next message dialogs (default: the first)
  std::vector<std::string> folders;
  std::vector<FolderDialog> folderDialogs;
  std::vector<MessageDialog> messages;

  // What the application's other threads call on: copied, notified and
  // opened, read through copies.
  mutable base::Mutex mu;
  bool openFails OVRIN_GUARDED_BY(mu) = false;  // the opener cannot be started
  std::vector<std::string> opened OVRIN_GUARDED_BY(mu);
  std::vector<std::string> copied OVRIN_GUARDED_BY(mu);
  std::vector<std::string> notified OVRIN_GUARDED_BY(mu);
  std::vector<std::function<void()>> clicks OVRIN_GUARDED_BY(mu);

  bool TrayAvailable() const override { return tray; }
  Rect TrayRect() const override { return trayRect; }
  base::Result<int> Message(const MessageDialog& d) override {
    messages.push_back(d);
    if (answers.empty()) return 0;
    int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  base::Result<std::vector<std::string>> ChooseFolders(const FolderDialog& d) override {
    folderDialogs.push_back(d);
    return folders;
  }
  void Copy(const std::string& text) override {
    base::MutexLock l(mu);
    copied.push_back(text);
  }
  bool NotificationsSupported() const override { return true; }
  void Notify(const Notification& n, std::function<void()> onClick) override {
    base::MutexLock l(mu);
    notified.push_back(n.id + "|" + n.title + "|" + n.body);
    clicks.push_back(std::move(onClick));
  }
  base::Result<void> Open(const base::Context&, const std::string& target) override {
    base::MutexLock l(mu);
    if (openFails) return base::Fail("xdg-open ended with exit status 4");
    opened.push_back(target);
    return base::Ok();
  }
  std::vector<std::string> Opened() const {
    base::MutexLock l(mu);
    return opened;
  }
  std::vector<std::string> Copied() const {
    base::MutexLock l(mu);
    return copied;
  }
  std::vector<std::string> Notified() const {
    base::MutexLock l(mu);
    return notified;
  }
  void SetOpenFails(bool fails) {
    base::MutexLock l(mu);
    openFails = fails;
  }
};

inline bool shown(QWidget* w, QWidget* root) { return w->isVisibleTo(root); }

// The visible button (or other widget) whose text or accessibility label is this.
template <class W = QAbstractButton>
W* find(QWidget* root, const std::string& label) {
  auto want = QString::fromStdString(label);
  for (auto* w : root->findChildren<W*>()) {
    if (!shown(w, root)) continue;
    QString text;
    if constexpr (std::is_base_of_v<QAbstractButton, W>) text = w->text();
    if constexpr (std::is_base_of_v<QLabel, W>) text = w->text().remove(QChar(0x200b));
    if constexpr (std::is_base_of_v<QLineEdit, W>) text = w->text();
    if (text == want || w->accessibleName() == want) return w;
  }
  return nullptr;
}

// Presses the visible button with this text or label; false when there is none.
inline bool press(QWidget* root, const std::string& label) {
  auto* b = find(root, label);
  if (!b) return false;
  b->click();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return true;
}

}  // namespace ovrin::menubar::testing
