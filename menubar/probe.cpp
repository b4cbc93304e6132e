/*
 * Mirrors the panel into panel.json and runs commands from a named pipe, all on the Qt event loop.
 * Changed values, window events and finished commands end in schedule, which folds them into one
 * write at a later turn of the loop. In the other direction, readCommands cuts the pipe's bytes
 * into lines, and run acts on each and records its outcome for the next write. A probe is handed
 * out only once open has succeeded.
 */
#include "menubar/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "menubar/panel.h"

namespace ovrin::menubar {

namespace {

using json = nlohmann::ordered_json;

// Removes from a copy, since QString::remove changes the string it is called on.
std::string plain(const QString& s) {
  QString t = s;
  return t.remove(QChar(0x200b)).toStdString();  // the places to break that labels get
}

// Accepts 1 to 64 characters. With neither dots nor slashes a picture stays inside the folder:
// "../outside" fails at its first character.
bool nameOK(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

// A QObject so that the timer and the notifier's connection end with it. The panel and the window
// are borrowed and must outlive it.
struct Probe::Impl : QObject {
  panel& p;
  QWidget* window;
  std::string dir;
  int in = -1, keep = -1;  // the pipe's reading end, and a writer that keeps it from ending
  std::unique_ptr<QSocketNotifier> notifier;
  std::vector<base::Registration> watches;
  std::string pending;  // a command line not yet complete
  int handled = 0;
  // Stays an empty object until the first command has run.
  json last = json::object();
  bool scheduled = false;

  Impl(panel& p, QWidget* window, std::string dir) : p(p), window(window), dir(std::move(dir)) {}
  // The notifier goes before the descriptor it watches is closed. Either descriptor may still be
  // -1 when open failed halfway.
  ~Impl() override {
    notifier.reset();
    if (in >= 0) ::close(in);
    if (keep >= 0) ::close(keep);
  }

  base::Result<void> open() {
    std::string path = dir + "/input";
    ::unlink(path.c_str());
    // mkfifo fails on an existing path, so a pipe left by an earlier run is removed first.
    if (::mkfifo(path.c_str(), 0600) != 0) return base::Fail(base::fs::PathError("make the pipe", path, errno));
    in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return base::Fail(base::fs::PathError("open", path, errno));
    // The reading end must be open by now: a non-blocking open for writing fails on a pipe without
    // a reader. Without this writer, each client that closes would leave the pipe at its end, and
    // the notifier would keep firing.
    keep = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (keep < 0) return base::Fail(base::fs::PathError("open", path, errno));
    notifier = std::make_unique<QSocketNotifier>(in, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, this, [this] { readCommands(); });

    // Every value the panel shows; the views follow the same ones, so the
    // picture written at the next turn of the loop is the one on screen.
    auto on = [this](Observed& v) { watches.push_back(v.Watch([this] { schedule(); })); };
    // A value that write reads but that is missing here would reach the file only when something
    // else changes.
    on(p.account), on(p.code), on(p.server), on(p.picking), on(p.address), on(p.away), on(p.problem);
    on(p.online), on(p.paused), on(p.atLogin), on(p.offline), on(p.tasks), on(p.approvals), on(p.folders);
    on(p.made), on(p.terminals), on(p.open), on(p.printers), on(p.devices), on(p.adding), on(p.finding);
    on(p.found), on(p.addHost), on(p.addCode), on(p.connecting), on(p.pairWith), on(p.pairPage), on(p.pairRefused);
    on(p.agents), on(p.recent);
    window->installEventFilter(this);
    // The first file appears without waiting for a change.
    schedule();
    return base::Ok();
  }

  // Only observes: false lets the event go on to the window. The filter runs before the window
  // handles the event, so the write is left for later.
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == window &&
        (e->type() == QEvent::Show || e->type() == QEvent::Hide || e->type() == QEvent::WindowStateChange)) {
      schedule();
    }
    return false;
  }

  // Three values set in one turn give one write. The flag is cleared before write runs, so a
  // change during the write schedules another.
  void schedule() {
    if (scheduled) return;
    scheduled = true;
    QTimer::singleShot(0, this, [this] {
      scheduled = false;
      write();
    });
  }

  // Reads until the non-blocking pipe has nothing more, then runs the complete lines: "press
  // A\npre" runs "press A" and keeps "pre" for the next read.
  void readCommands() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      // Taken out before it runs, so that a handler with its own event loop cannot have the same
      // line run twice.
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) run(line);
    }
    if (pending.size() > 64 * 1024) pending.clear();  // no line is that long
  }

  // Splits at the first space only, so "press Change server" keeps "Change server" whole. Without
  // a space the whole line is the verb.
  void run(const std::string& line) {
    auto space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    std::string error;
    if (verb == "press") {
      // An empty label would match a button that has no text.
      if (arg.empty()) {
        error = "press needs the label of a button";
      } else if (auto* b = button(arg)) {
        // Handlers connected directly run inside this call, before the command is counted. Success
        // means the button was clicked, not that what it started worked.
        b->click();
      } else {
        error = "no visible button is labelled " + arg;
      }
    } else if (verb == "shoot") {
      if (!nameOK(arg)) {
        error = "a picture's name has letters, digits, - and _ only";
      } else if (!window->grab().save(QString::fromStdString(dir + "/" + arg + ".png"))) {
        error = "the picture could not be saved";
      }
    } else if (verb == "escape") {
      if (p.onHide) p.onHide();
    } else {
      error = "unknown command " + verb;
    }
    // Failed commands count too. Count and report change together, so a client that sees the count
    // rise finds its own command's report beside it.
    handled++;
    last = {{"command", line}, {"ok", error.empty()}, {"error", error}};
    schedule();
  }

  // The first match wins when labels repeat. Visibility is judged relative to the window, so
  // buttons can be pressed while the window itself is hidden.
  QAbstractButton* button(const std::string& label) {
    QString want = QString::fromStdString(label);
    for (auto* b : window->findChildren<QAbstractButton*>()) {
      if (b->isVisibleTo(window) && b->isEnabled() && (b->text() == want || b->accessibleName() == want)) return b;
    }
    return nullptr;
  }

  void write() {
    json texts = json::array(), buttons = json::array();
    for (auto* l : window->findChildren<QLabel*>()) {
      if (l->isVisibleTo(window) && !l->text().isEmpty()) texts.push_back(plain(l->text()));
    }
    for (auto* b : window->findChildren<QAbstractButton*>()) {
      if (b->isVisibleTo(window)) buttons.push_back(b->text().toStdString());
    }
    json approvals = json::array();
    for (auto& a : p.approvals.Peek()) {
      approvals.push_back({{"id", a.ID},
                           {"task", a.TaskID},
                           {"tool", a.Tool},
                           {"input", a.Input},
                           {"prompt", a.Prompt},
                           {"folder", a.Folder}});
    }
    json tasks = json::array();
    for (auto& t : p.tasks.Peek()) tasks.push_back({{"id", t.ID}, {"prompt", t.Prompt}});
    json folders = json::array();
    for (auto& f : p.folders.Peek()) folders.push_back(f.Name);
    json agents = json::array();
    // No list and an empty list both come out as an empty array.
    if (auto& list = p.agents.Peek()) {
      for (auto& a : *list) agents.push_back({{"name", a.Name}, {"login", a.Login}, {"why", a.Why}});
    }
    json recent = json::array();
    for (auto& e : p.recent.Peek()) recent.push_back({{"id", e.ID}, {"status", e.Status}, {"error", e.Error}});
    json state = {
        {"handled", handled},
        {"last", last},
        {"window",
         {{"visible", window->isVisible()},
          {"minimized", window->isMinimized()},
          {"texts", texts},
          {"buttons", buttons}}},
        {"panel",
         {{"account", p.account.Peek()},
          {"server", p.server.Peek()},
          {"code", p.code.Peek()},
          {"online", p.online.Peek()},
          {"paused", p.paused.Peek()},
          {"offline", p.offline.Peek()},
          {"problem", p.problem.Peek()},
          {"status", p.status()},
          {"tasks", tasks},
          {"approvals", approvals},
          {"folders", folders},
          {"pairPage", p.pairPage.Peek()},
          {"agents", agents},
          {"recent", recent}}},
    };
    // Invalid UTF-8 is replaced, where the default handler would throw.
    std::string text = state.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (auto r = base::fs::WriteAtomic(dir + "/panel.json", text, "panel-"); !r)
      base::Log("probe: " + r.error().Text());
  }
};

std::unique_ptr<Probe> Probe::FromEnvironment(panel& p, QWidget* window) {
  std::string dir = base::proc::Getenv("OVRIN_UI_PROBE");
  if (dir.empty() || !window) return nullptr;
  auto impl = std::make_unique<Impl>(p, window, dir);
  if (auto r = impl->open(); !r) {
    base::Log("probe: " + r.error().Text());
    return nullptr;
  }
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<Probe>(new Probe(std::move(impl)));
}

Probe::Probe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Probe::~Probe() = default;

}  // namespace ovrin::menubar
