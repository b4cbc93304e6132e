#include "menubar/desktop.h"

#include <deque>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QThread>
#include <QVBoxLayout>

#include "internal/base/mutex.h"
#include "internal/base/proc.h"
#include "menubar/panel.h"
#include "menubar/platform.h"
#include "menubar/ring_image.h"
#include "menubar/tray_icon.h"
#include "menubar/views.h"

namespace ovrin::menubar {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

// The menu-bar item: a template image that the system tints where it does
// (macOS); elsewhere the application's icon, with the dot when asked, which
// shows on light and dark panels alike.
QIcon trayQIcon(bool dot) {
  if (!trayIsTemplate()) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(QPixmap::fromImage(ringImage(size, dot, true)));
    return icon;
  }
  QIcon icon(QPixmap::fromImage(ringImage(kTraySize, dot, false)));
  icon.setIsMask(true);
  return icon;
}

// The panel window: hides when it loses the focus (as a menu-bar panel does)
// and hides, or without a tray minimises, instead of closing unless the
// application is quitting.
class PanelWindow : public QWidget {
 public:
  PanelWindow(bool tray, std::function<bool()> quitting) : tray_(tray), quitting_(std::move(quitting)) { restyle(); }
  // Follows the desktop's light or dark appearance.
  void restyle() {
    bool dark = QApplication::palette().window().color().lightness() < 128;
    if (styled_ && dark == dark_) return;
    styled_ = true;
    dark_ = dark;
    setStyleSheet(panelStyle(dark));
  }
  void hidePanel() {
    if (tray_) {
      hide();
    } else {
      showMinimized();
    }
  }

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (quitting_ && quitting_()) {
      e->accept();
      return;
    }
    e->ignore();
    hidePanel();
  }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::ActivationChange && tray_ && !isActiveWindow() && isVisible()) {
      hide();
      lostFocusAt_ = std::chrono::steady_clock::now();
    }
    if (e->type() == QEvent::ApplicationPaletteChange) restyle();
    QWidget::changeEvent(e);
  }

 private:
  bool tray_;
  std::function<bool()> quitting_;
  bool styled_ = false, dark_ = false;

 public:
  std::chrono::steady_clock::time_point lostFocusAt_{};
};

// Runs steps handed over from any thread in its own thread (the UI thread),
// in order; steps not yet run when it is destroyed are dropped. The steps wait
// in a queue of its own, under a lock of ours (a standard library mutex
// within), and only a bare event, made under that lock and read only under
// it, crosses through Qt's queue: the thread sanitizer cannot see Qt's locks,
// yet sees this hand-over.
class Poster : public QObject {
 public:
  void post(std::function<void()> fn) {
    QEvent* wake;
    {
      base::MutexLock l(mu_);
      steps_.push_back(std::move(fn));
      wake = new QEvent(kRun);
    }
    QCoreApplication::postEvent(this, wake);
  }

 protected:
  bool event(QEvent* e) override {
    base::MutexLock l(mu_);
    if (e->type() != kRun) {
      l.Unlock();
      return QObject::event(e);
    }
    if (steps_.empty()) return true;
    std::function<void()> fn = std::move(steps_.front());
    steps_.pop_front();
    l.Unlock();
    fn();
    return true;
  }

 private:
  static constexpr QEvent::Type kRun = QEvent::User;  // one per step
  base::Mutex mu_;
  std::deque<std::function<void()>> steps_ OVRIN_GUARDED_BY(mu_);
};
}  // namespace

struct Desktop::Impl {
  Poster poster;  // posted steps run in its thread (the UI thread) and die with it
  std::unique_ptr<QSystemTrayIcon> tray;
  bool dot = false;
  std::unique_ptr<PanelWindow> window;
};

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {}
Desktop::~Desktop() = default;

void Desktop::Post(std::function<void()> fn) { impl_->poster.post(std::move(fn)); }

bool Desktop::PostAndWait(const base::Context& ctx, std::function<void()> fn) {
  if (QThread::currentThread() == impl_->poster.thread()) {
    fn();
    return true;
  }
  base::Signal done;
  Post([fn = std::move(fn), done] {
    fn();
    done.Close();
  });
  // The UI thread answers within moments, also while a dialog is open (its
  // loop runs posted steps); the limit only bounds a UI thread that hangs.
  return base::WaitFirst({base::On(done), base::On(ctx)}, std::chrono::seconds(30)) == 0;
}

bool Desktop::TrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

base::Result<void> Desktop::MakeTray(std::function<void()> onClick) {
  impl_->tray = std::make_unique<QSystemTrayIcon>();
  impl_->tray->setIcon(trayQIcon(false));
  impl_->tray->setToolTip("Ovrin Runner");
  QObject::connect(impl_->tray.get(), &QSystemTrayIcon::activated, impl_->tray.get(),
                   [onClick = std::move(onClick)](QSystemTrayIcon::ActivationReason why) {
                     if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) onClick();
                   });
  impl_->tray->show();
  return base::Ok();
}

bool Desktop::TrayShown() const { return impl_->tray && impl_->tray->isVisible(); }

void Desktop::SetTrayDot(bool dot) {
  impl_->dot = dot;
  if (impl_->tray) impl_->tray->setIcon(trayQIcon(dot));
}
bool Desktop::TrayDot() const { return impl_->dot; }

Rect Desktop::TrayRect() const {
  if (!impl_->tray) return {};
  QRect r = impl_->tray->geometry();
  return {r.x(), r.y(), r.width(), r.height()};
}

void Desktop::RemoveTray() { impl_->tray.reset(); }

void Desktop::MakeWindow(panel& p, std::function<bool()> quitting) {
  bool tray = TrayAvailable();
  auto w = std::make_unique<PanelWindow>(tray, std::move(quitting));
  w->setWindowTitle(QApplication::applicationName());
  if (tray) {
    // Qt::Tool keeps it out of the task bar and the window switcher.
    w->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  } else {
    w->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  }
  w->setFixedSize(400, 560);
  auto* l = new QVBoxLayout(w.get());
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(buildView(p));
  auto shortcut = [&](QKeySequence keys, std::function<void()>* slot) {
    auto* s = new QShortcut(keys, w.get());
    QObject::connect(s, &QShortcut::activated, s, [slot] {
      if (*slot) (*slot)();
    });
  };
  shortcut(QKeySequence(Qt::Key_Escape), &p.onHide);
  shortcut(QKeySequence::Close, &p.onHide);
  shortcut(QKeySequence::Quit, &p.onQuit);
  impl_->window = std::move(w);
}

QWidget* Desktop::Window() const { return impl_->window.get(); }
bool Desktop::WindowVisible() const {
  return impl_->window && impl_->window->isVisible() && !impl_->window->isMinimized();
}
bool Desktop::JustHidden() const {
  // A click on the tray item takes the focus from the panel before the click
  // arrives: that click meant to close it.
  return impl_->window &&
         std::chrono::steady_clock::now() - impl_->window->lostFocusAt_ < std::chrono::milliseconds(400);
}

void Desktop::HideWindow() {
  if (impl_->window) impl_->window->hidePanel();
}

void Desktop::ShowWindow(std::optional<std::pair<int, int>> at) {
  auto* w = impl_->window.get();
  if (!w) return;
  if (at) {
    w->move(at->first, at->second);
  } else if (auto* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
  }
  if (w->isMinimized()) w->showNormal();
  w->show();
  w->raise();
  w->activateWindow();
}

int Desktop::WindowWidth() const { return impl_->window ? impl_->window->width() : 400; }

Rect Desktop::WorkAreaNear(int x, int y) const {
  QScreen* best = nullptr;
  long bestDistance = 0;
  for (QScreen* s : QGuiApplication::screens()) {
    QRect g = s->geometry();
    long dx = x < g.left() ? g.left() - x : x > g.right() ? x - g.right() : 0;
    long dy = y < g.top() ? g.top() - y : y > g.bottom() ? y - g.bottom() : 0;
    long d = dx * dx + dy * dy;
    if (!best || d < bestDistance) best = s, bestDistance = d;
  }
  if (!best) return {};
  QRect a = best->availableGeometry();
  return {a.x(), a.y(), a.width(), a.height()};
}

base::Result<int> Desktop::Message(const MessageDialog& d) {
  QMessageBox box(d.type == "warning" ? QMessageBox::Warning : QMessageBox::Information, q(d.title), q(d.message));
  // A version text or release note from the feed is never markup.
  box.setTextFormat(Qt::PlainText);
  box.setInformativeText(q(d.detail));
  for (auto* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  std::vector<QAbstractButton*> buttons;
  for (auto& label : d.buttons) {
    buttons.push_back(
        box.addButton(q(label), label == d.buttons.back() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
  }
  if (!buttons.empty()) {
    size_t chosen =
        d.defaultButton >= 0 && size_t(d.defaultButton) < buttons.size() ? size_t(d.defaultButton) : buttons.size() - 1;
    box.setDefaultButton(static_cast<QPushButton*>(buttons[chosen]));
    box.setEscapeButton(buttons.front());
  }
  box.exec();
  for (size_t i = 0; i < buttons.size(); i++) {
    if (box.clickedButton() == buttons[i]) return int(i);
  }
  return 0;  // closed without a choice: the first (cancelling) button
}

base::Result<std::vector<std::string>> Desktop::ChooseFolders(const FolderDialog& d) {
  QFileDialog dialog(nullptr, q(d.title), q(d.dir));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setLabelText(QFileDialog::Accept, q(d.button));
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
    // Qt's own dialog: the message above everything else.
    auto* message = new QLabel(q(d.message));
    message->setWordWrap(true);
    grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
  }
  std::vector<std::string> out;
  if (dialog.exec() == QDialog::Accepted) {
    for (auto& f : dialog.selectedFiles()) out.push_back(f.toStdString());
  }
  return out;
}

void Desktop::Copy(const std::string& text) { QGuiApplication::clipboard()->setText(q(text)); }

bool Desktop::NotificationsSupported() const {
  return impl_->tray && impl_->tray->isVisible() && QSystemTrayIcon::supportsMessages();
}

void Desktop::Notify(const Notification& n, std::function<void()> onClick) {
  if (!impl_->tray) return;
  // The tray shows one message at a time; a click on it belongs to the last one.
  QObject::disconnect(impl_->tray.get(), &QSystemTrayIcon::messageClicked, nullptr, nullptr);
  QObject::connect(impl_->tray.get(), &QSystemTrayIcon::messageClicked, impl_->tray.get(), std::move(onClick));
  impl_->tray->showMessage(q(n.title), q(n.body), QSystemTrayIcon::NoIcon);
}

base::Result<void> Desktop::Open(const base::Context& ctx, const std::string& target) { return openWith(ctx, target); }

bool Desktop::OpenAtLogin() const { return openAtLogin(); }

base::Result<void> Desktop::SetOpenAtLogin(bool on) {
  auto exe = base::proc::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  return setOpenAtLogin(on, *exe);
}

void Desktop::Quit() { QCoreApplication::quit(); }

std::string trayPNG(bool dot) {
  QImage img = ringImage(kTraySize, dot, false);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes.toStdString();
}

}  // namespace ovrin::menubar
