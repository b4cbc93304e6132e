#include "menubar/views.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <map>
#include <set>

#include "internal/base/text.h"
#include "menubar/panel.h"

namespace ovrin::app {

// The example of a test server on this machine in the server picker's note.
#ifndef OVRIN_EXAMPLE_SERVER
#define OVRIN_EXAMPLE_SERVER "http://localhost:8377"
#endif

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Runs fn, and again each time a value it read changes. Owned by a widget,
// so it ends with it.
class Follow : public QObject, public Tracker {
 public:
  Follow(QObject* owner, std::function<void()> fn) : QObject(owner), fn_(std::move(fn)) { run(); }
  void Read(Observed& v) override {
    if (seen_.insert(&v).second) regs_.push_back(v.Watch([this] { run(); }));
  }

 protected:
  void run() {
    regs_.clear();
    seen_.clear();
    Tracker::Scope scope(this);
    fn_();
  }

 private:
  std::function<void()> fn_;
  std::set<Observed*> seen_;
  std::vector<base::Registration> regs_;
};

void follow(QObject* owner, std::function<void()> fn) { new Follow(owner, std::move(fn)); }

void dropLater(QWidget* w) {
  // The old content may hold the very button whose click caused the change.
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

QWidget* box(bool horizontal, int gap, const char* role = nullptr, int padding = 0) {
  auto* w = role && std::string_view(role) == "card" ? new QFrame : new QWidget;
  if (role) w->setProperty("role", role);
  auto* l = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(w)) : new QVBoxLayout(w);
  l->setContentsMargins(padding, padding, padding, padding);
  l->setSpacing(gap);
  return w;
}
QBoxLayout* lay(QWidget* w) { return static_cast<QBoxLayout*>(w->layout()); }
QWidget* group() { return box(false, 8); }
QWidget* row() { return box(true, 8); }
QWidget* card() { return box(false, 8, "card", 12); }
QWidget* cell() {
  auto* w = box(false, 2);
  w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  return w;
}
QWidget* add(QWidget* parent, QWidget* child) {
  lay(parent)->addWidget(child);
  return child;
}
void addCell(QWidget* r, QWidget* c) { lay(r)->addWidget(c, 1); }

QLabel* text(std::string_view s, const char* role = nullptr) {
  auto* l = new QLabel;
  l->setTextFormat(Qt::PlainText);  // what the service or an agent wrote is never markup
  l->setWordWrap(true);
  l->setText(q(breakable(s)));
  if (role) l->setProperty("role", role);
  return l;
}
// A label whose text follows the values fn reads.
QLabel* textOf(std::function<std::string()> fn, const char* role = nullptr) {
  auto* l = text("", role);
  follow(l, [l, fn = std::move(fn)] { l->setText(q(breakable(fn()))); });
  return l;
}
void showWhile(QWidget* w, std::function<bool()> cond) {
  follow(w, [w, cond = std::move(cond)] { w->setVisible(cond()); });
}

QPushButton* button(std::string_view label, std::function<void()> fn, std::string_view access = {},
                    bool primary = false) {
  auto* b = new QPushButton(q(label));
  b->setAutoDefault(false);
  b->setCursor(Qt::PointingHandCursor);
  if (!access.empty()) b->setAccessibleName(q(access));
  if (primary) b->setProperty("role", "primary");
  QObject::connect(b, &QPushButton::clicked, b, [fn = std::move(fn)] {
    if (fn) fn();
  });
  return b;
}
QPushButton* buttonOf(std::function<std::string()> label, std::function<void()> fn) {
  auto* b = button("", std::move(fn));
  follow(b, [b, label = std::move(label)] { b->setText(q(label())); });
  return b;
}
// Calls a slot if the application filled it.
template <class F, class... A>
void call(const F& slot, A&&... args) {
  if (slot) slot(std::forward<A>(args)...);
}

QLineEdit* field(Value<std::string>& v, std::string_view placeholder) {
  auto* e = new QLineEdit;
  e->setPlaceholderText(q(placeholder));
  e->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  QObject::connect(e, &QLineEdit::textEdited, e, [&v](const QString& s) { v.Set(s.toStdString()); });
  follow(e, [e, &v] {
    auto s = q(v.Get());
    if (e->text() != s) e->setText(s);
  });
  return e;
}

// A list that follows a list value, one row per element, keyed: a row whose
// element is unchanged is kept as it is (and keeps its focus and state).
template <class T>
class Keyed : public QWidget {
 public:
  using Key = std::function<std::string(const T&)>;
  using Row = std::function<QWidget*(const T&)>;
  Keyed(Value<std::vector<T>>& list, Key key, Row row, int gap = 8)
      : list_(list), key_(std::move(key)), row_(std::move(row)) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(gap);
    reg_ = list_.Watch([this] { update(); });
    update();
  }

 private:
  void update() {
    Tracker::Scope untracked(nullptr);  // rows follow what they read themselves
    std::map<std::string, std::pair<T, QWidget*>> next;
    auto* l = lay(this);
    for (auto& item : list_.Peek()) {
      std::string k = key_(item);
      if (next.count(k)) continue;  // keys are unique; a repeated one is shown once
      auto old = rows_.find(k);
      QWidget* w;
      if (old != rows_.end() && old->second.first == item) {
        w = old->second.second;
        rows_.erase(old);
        l->removeWidget(w);
      } else {
        w = row_(item);
      }
      next.emplace(k, std::pair<T, QWidget*>(item, w));
      l->addWidget(w);
      w->show();  // a widget added to a shown parent would show only later
    }
    for (auto& [k, entry] : rows_) dropLater(entry.second);
    rows_ = std::move(next);
    setVisible(!rows_.empty());
  }

  Value<std::vector<T>>& list_;
  Key key_;
  Row row_;
  std::map<std::string, std::pair<T, QWidget*>> rows_;
  base::Registration reg_;
};

template <class T>
QWidget* keyed(Value<std::vector<T>>& list, typename Keyed<T>::Key key, typename Keyed<T>::Row row) {
  return new Keyed<T>(list, std::move(key), std::move(row));
}

// Content rebuilt whole when a value its builder read changes.
class Dynamic : public QWidget {
 public:
  explicit Dynamic(std::function<void(QWidget*)> build) : build_(std::move(build)) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    follow(this, [this] { rebuild(); });
  }

 private:
  void rebuild() {
    if (content_) dropLater(content_);
    content_ = box(false, 0);
    build_(content_);
    lay(this)->addWidget(content_);
    content_->show();
  }
  std::function<void(QWidget*)> build_;
  QWidget* content_ = nullptr;
};

// --- the sections

QWidget* serverPicker(panel& p, bool switching) {
  auto* w = box(false, 8);
  auto* closed = add(w, box(false, 8));
  showWhile(closed, [&p] { return !p.picking.Get(); });
  auto* r = add(closed, row());
  if (!switching) {
    auto* c = cell();
    add(c, textOf([&p] { return p.connectsTo(); }, "note"));
    addCell(r, c);
  }
  add(r, button("Change server", [&p] {
    if (p.server.Peek() != config::DefaultServer()) p.address.Set(p.server.Peek());
    p.picking.Set(true);
  }));
  if (!switching) {
    lay(r)->addStretch();
    auto* connect = add(closed, row());
    add(connect, button("Connect", [&p] { call(p.onConnect); }, {}, true));
    lay(connect)->addStretch();
  }

  auto* open = add(w, card());
  showWhile(open, [&p] { return p.picking.Get(); });
  // The form may open below the fold: it is scrolled into view once shown.
  follow(open, [&p, open] {
    if (!p.picking.Get()) return;
    QTimer::singleShot(0, open, [open] {
      for (QWidget* up = open->parentWidget(); up; up = up->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(up)) return scroll->ensureWidgetVisible(open, 0, 16);
      }
    });
  });
  add(open, text("Ovrin server", "heading"));
  add(open, keyed<config::Pairing>(
                p.away, [](auto& a) { return a.Server; },
                [&p](const config::Pairing& a) {
                  auto* r = row();
                  auto* c = cell();
                  add(c, text(host(a.Server)));
                  if (!a.Account.empty()) add(c, text("Connected as " + a.Account, "note"));
                  addCell(r, c);
                  std::string server = a.Server;
                  add(r, button("Switch", [&p, server] { call(p.onSwitchServer, server); }, "Switch to " + host(server)));
                  return r;
                }));
  add(open, field(p.address, config::DefaultServer()));
  add(open, text("Only for an Ovrin of your own or a test one, such as " + std::string(OVRIN_EXAMPLE_SERVER) +
                     ". Left empty, it is " + host(config::DefaultServer()) +
                     ". The connection to the one you leave is kept.",
                 "note"));
  auto* actions = add(open, row());
  if (switching) {
    add(actions, button("Switch", [&p] { call(p.onSwitchServer, p.chosenServer()); }, "Switch server", true));
  } else {
    add(actions, button("Connect", [&p] { call(p.onConnect); }, {}, true));
  }
  add(actions, button("Cancel", [&p] { p.closePicker(); }, "Keep the server"));
  lay(actions)->addStretch();
  return w;
}

QWidget* disconnected(panel& p) {
  auto* g = group();
  add(g, text(p.connectText()));
  auto* picker = add(g, serverPicker(p, false));
  showWhile(picker, [&p] { return p.code.Get().empty(); });
  auto* code = add(g, group());
  showWhile(code, [&p] { return !p.code.Get().empty(); });
  add(code, textOf([&p] { return p.pairingNote(); }, "note"));
  // The page to open by hand, when it was not opened: selectable, to copy.
  auto* page = static_cast<QLabel*>(add(code, textOf([&p] { return p.pairPage.Get(); }, "detail")));
  page->setTextInteractionFlags(Qt::TextSelectableByMouse);
  showWhile(page, [&p] { return !p.pairPage.Get().empty(); });
  auto* c = add(code, textOf([&p] { return p.code.Get(); }, "code"));
  static_cast<QLabel*>(c)->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return g;
}

QWidget* approvalCard(panel& p, const api::Approval& a) {
  auto* c = card();
  add(c, text(toolPhrase(a.Tool) + (a.Folder.empty() ? "" : " in " + a.Folder)));
  add(c, text(shownDetail(detail(a.Tool, a.Input)), "detail"));
  add(c, text("For: " + brief(a.Prompt), "note"));
  auto* r = add(c, row());
  int64_t id = a.ID;
  add(r, button("Allow once", [&p, id] { call(p.onAnswer, id, true); }, {}, true));
  add(r, button("Don't allow", [&p, id] { call(p.onAnswer, id, false); }));
  lay(r)->addStretch();
  return c;
}

QWidget* addPrinterForm(panel& p) {
  auto* c = card();
  add(c, textOf(
             [&p]() -> std::string {
               if (p.finding.Get()) return "Looking for printers on this network…";
               if (!p.found.Get().empty()) return "Found on this network:";
               return "No printer answered. Type its address from its network settings.";
             },
             "note"));
  add(c, keyed<Found>(
             p.found, [](auto& f) { return f.Serial; },
             [&p](const Found& f) {
               auto* r = row();
               auto* cl = cell();
               add(cl, text(f.Name));
               add(cl, text(f.ModelName + " at " + f.Host, "note"));
               addCell(r, cl);
               add(r, button("Choose", [&p, f] {
                 p.addAs = f;
                 p.addHost.Set(f.Host);
               }, "Choose " + f.Name));
               return r;
             }));
  add(c, field(p.addHost, "Address, such as 192.168.1.50"));
  add(c, field(p.addCode, "Access code, on the printer's screen under network settings"));
  add(c, text("Ovrin can watch any printer. To print from Ovrin, the printer needs LAN Only mode and then Developer "
              "Mode on, which disconnects it from Bambu's cloud and the Handy app.",
              "note"));
  auto* r = add(c, row());
  add(r, buttonOf([&p] { return p.connecting.Get() ? "Connecting…" : "Add"; },
                  [&p] {
                    if (!p.connecting.Peek()) call(p.onAddPrinter);
                  }));
  add(r, button("Cancel", [&p] { p.closePrinterForm(); }));
  lay(r)->addStretch();
  return c;
}

QWidget* printersGroup(panel& p) {
  auto* g = group();
  add(g, text("3D printers", "heading"));
  auto* hint = add(g, text("Add a Bambu Lab printer on this network to see how it is doing in Ovrin, and to print "
                           "what your tasks make.",
                           "note"));
  showWhile(hint, [&p] { return p.printers.Get().empty() && !p.adding.Get(); });
  add(g, keyed<config::Printer>(
             p.printers, [](auto& x) { return x.Serial; },
             [&p](const config::Printer& x) {
               auto* r = row();
               auto* c = cell();
               add(c, text(x.Name));
               std::string serial = x.Serial;
               add(c, textOf([&p, serial] { return printerLine(p.devices.Get(), serial); }, "note"));
               addCell(r, c);
               std::string name = x.Name;
               add(r, button("Remove", [&p, name] { call(p.onRemovePrinter, name); }, "Remove " + name));
               return r;
             }));
  auto* form = add(g, addPrinterForm(p));
  showWhile(form, [&p] { return p.adding.Get(); });
  auto* r = add(g, row());
  showWhile(r, [&p] { return !p.adding.Get(); });
  add(r, button("Add printer", [&p] {
    p.adding.Set(true);
    call(p.onFindPrinters);
  }));
  lay(r)->addStretch();
  return g;
}

QWidget* connected(panel& p) {
  auto* stack = box(false, 18);

  auto* needs = add(stack, group());
  showWhile(needs, [&p] { return !p.approvals.Get().empty(); });
  add(needs, text("Needs you", "heading"));
  add(needs, keyed<api::Approval>(
                 p.approvals, [](auto& a) { return std::to_string(a.ID); },
                 [&p](const api::Approval& a) { return approvalCard(p, a); }));

  auto* working = add(stack, group());
  showWhile(working, [&p] { return !p.tasks.Get().empty(); });
  add(working, text("Working on", "heading"));
  add(working, keyed<api::Task>(
                   p.tasks, [](auto& t) { return std::to_string(t.ID); },
                   [](const api::Task& t) { return text(brief(t.Prompt)); }));

  auto* ended = add(stack, group());
  showWhile(ended, [&p] { return !p.recent.Get().empty(); });
  add(ended, text("Lately", "heading"));
  add(ended, keyed<runner::Ended>(
                 p.recent, [](auto& e) { return std::to_string(e.ID); },
                 [](const runner::Ended& e) {
                   auto* c = cell();
                   add(c, text(endedLine(e)));
                   if (!e.Error.empty()) add(c, text(brief(e.Error), "problem"));
                   return c;
                 }));

  auto* folders = add(stack, group());
  add(folders, text("Folders tasks may work in", "heading"));
  auto* none = add(folders, text("None yet. Tasks can still use your notes and files in Ovrin.", "note"));
  showWhile(none, [&p] { return p.folders.Get().empty(); });
  add(folders, keyed<config::Folder>(
                   p.folders, [](auto& f) { return f.Name; },
                   [&p](const config::Folder& f) {
                     auto* r = row();
                     auto* c = cell();
                     add(c, text(f.Name));
                     add(c, text(f.Path, "note"));
                     addCell(r, c);
                     std::string name = f.Name;
                     add(r, button("Remove", [&p, name] { call(p.onRemoveFolder, name); }, "Remove " + name));
                     return r;
                   }));
  add(folders, text("Claude Code, Codex, OpenCode and Pi use your own settings and the folder's. What they allow is "
                    "not asked about.",
                    "note"));
  auto* fr = add(folders, row());
  add(fr, button("Add folder", [&p] { call(p.onAddFolder); }));
  showWhile(add(fr, button("Show new projects", [&p] { call(p.onOpenMade); })), [&p] { return p.made.Get(); });
  lay(fr)->addStretch();

  auto* agents = add(stack, group());
  showWhile(agents, [&p] { return p.agents.Get().has_value(); });
  add(agents, text("Agents here", "heading"));
  auto* noAgent = add(agents, text("None is installed. Install Claude Code, Codex, OpenCode or Pi and log in to "
                                   "it; the runner looks again within five minutes.",
                                   "note"));
  showWhile(noAgent, [&p] { return p.agents.Get() && p.agents.Peek()->empty(); });
  auto agentLines = [&p] {
    std::vector<std::string> lines;
    if (auto& list = p.agents.Get()) {
      for (auto& a : *list) lines.push_back(agentLine(a));
    }
    return base::Join(lines, "\n");
  };
  auto* found = add(agents, textOf(agentLines, "note"));
  showWhile(found, [&p] { return p.agents.Get() && !p.agents.Peek()->empty(); });

  add(stack, printersGroup(p));

  auto* terminals = add(stack, group());
  add(terminals, text("Terminals", "heading"));
  add(terminals, textOf([&p] { return p.terminalsNote(); }, "note"));
  auto* tr = add(terminals, row());
  add(tr, buttonOf([&p] { return p.terminals.Get() ? "Turn off terminals" : "Allow terminals"; },
                   [&p] { call(p.onTerminals); }));
  lay(tr)->addStretch();

  auto* mac = add(stack, group());
  add(mac, text(p.machineHeading(), "heading"));
  add(mac, textOf([&p] { return p.connectedNote(); }, "note"));
  add(mac, serverPicker(p, true));
  auto* mr = add(mac, row());
  add(mr, buttonOf([&p] { return p.atLogin.Get() ? "Don't start at login" : "Start at login"; },
                   [&p] { call(p.onLoginItem); }));
  add(mr, button("Disconnect", [&p] { call(p.onDisconnect); }));
  lay(mr)->addStretch();
  auto* ur = add(mac, row());
  if (p.updates) add(ur, button("Check for updates", [&p] { call(p.onUpdate); }));
  add(ur, button("Show log", [&p] { call(p.onShowLog); }));
  lay(ur)->addStretch();

  lay(stack)->addStretch();
  return stack;
}

}  // namespace

std::string breakable(std::string_view s) {
  std::string valid = base::ValidUTF8(s);
  std::string out;
  int run = 0;
  for (size_t i = 0; i < valid.size(); i++) {
    unsigned char c = valid[i];
    bool lead = (c & 0xC0) != 0x80;
    if (lead) {
      bool space = c == ' ' || c == '\n' || c == '\t';
      run = space ? 0 : run + 1;
      if (run > 30) {
        out += "\u200b";
        run = 1;
      }
    }
    out += char(c);
  }
  return out;
}

std::string shownDetail(std::string_view d) {
  std::string valid = base::ValidUTF8(d);
  auto lines = base::Split(valid, '\n');
  bool cut = lines.size() > 12;
  if (cut) lines.resize(12);
  std::string out = base::Join(lines, "\n");
  if (base::RuneCount(out) > 800) {
    out = base::CutRunes(out, 800);
    cut = true;
  }
  return cut ? out + "…" : out;
}

QWidget* buildView(panel& p) {
  auto* body = box(false, 12, "body", 16);

  auto* header = add(body, group());
  add(header, text("Ovrin Runner", "title"));
  auto* status = add(header, textOf([&p] { return p.status(); }, "note"));
  showWhile(status, [&p] { return !p.account.Get().empty(); });
  auto* problem = add(header, row());
  showWhile(problem, [&p] { return !p.problem.Get().empty(); });
  auto* pc = cell();
  add(pc, textOf([&p] { return p.problem.Get(); }, "problem"));
  addCell(problem, pc);
  add(problem, button("OK", [&p] { p.problem.Set(""); }, "Dismiss the problem"));

  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setProperty("role", "scroll");
  scroll->setWidget(new Dynamic([&p](QWidget* into) {
    add(into, p.account.Get().empty() ? disconnected(p) : connected(p));
    lay(into)->addStretch();
  }));
  scroll->widget()->setProperty("role", "scroll");
  scroll->widget()->layout()->setContentsMargins(0, 0, 10, 0);  // room for the scroll bar
  lay(body)->addWidget(scroll, 1);

  auto* footer = add(body, row());
  auto* pause = add(footer, buttonOf([&p] { return p.paused.Get() ? "Resume" : "Pause"; }, [&p] { call(p.onPause); }));
  showWhile(pause, [&p] { return !p.account.Get().empty(); });
  auto* tasks = add(footer, button("Open tasks", [&p] { call(p.onOpenTasks); }));
  showWhile(tasks, [&p] { return !p.account.Get().empty(); });
  lay(footer)->addStretch();
  add(footer, button("Quit", [&p] { call(p.onQuit); }));
  return body;
}

QString panelStyle(bool dark) {
  struct {
    const char *bg, *fg, *muted, *problem, *card, *button, *buttonHover, *border, *accent, *accentText, *field;
  } c = dark ? decltype(c){"#242426", "#ececee", "#9a9aa0", "#ff6b5e", "#2f2f33", "#3a3a3f", "#46464c", "#4a4a50",
                           "#0a84ff", "#ffffff", "#1c1c1e"}
             : decltype(c){"#f5f5f7", "#1d1d1f", "#6e6e73", "#c4291c", "#ffffff", "#ffffff", "#ececf0", "#d2d2d7",
                           "#0071e3", "#ffffff", "#ffffff"};
  return QString(R"(
QWidget[role="body"] { background: %1; color: %2; }
QWidget { font-size: 13px; color: %2; }
QScrollArea, QWidget[role="scroll"] { background: transparent; }
QLabel[role="title"] { font-size: 17px; font-weight: 700; }
QLabel[role="heading"] { font-size: 12px; font-weight: 700; color: %3; }
QLabel[role="note"] { font-size: 12px; color: %3; }
QLabel[role="problem"] { font-size: 12px; color: %4; }
QLabel[role="code"] { font-size: 28px; font-weight: 700; font-family: "Menlo", "DejaVu Sans Mono", monospace; }
QLabel[role="detail"] { font-size: 12px; font-family: "Menlo", "DejaVu Sans Mono", monospace; }
QFrame[role="card"] { background: %5; border: 1px solid %8; border-radius: 10px; }
QFrame[role="card"] QLabel { background: transparent; border: none; }
QPushButton { background: %6; border: 1px solid %8; border-radius: 6px; padding: 4px 12px; min-height: 18px; }
QPushButton:hover { background: %7; }
QPushButton:pressed { background: %8; }
QPushButton[role="primary"] { background: %9; color: %10; border: 1px solid %9; font-weight: 600; }
QPushButton[role="primary"]:hover { background: %9; border-color: %2; }
QLineEdit { background: %11; border: 1px solid %8; border-radius: 6px; padding: 4px 6px; selection-background-color: %9; }
QLineEdit:focus { border: 1px solid %9; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }
QScrollBar::handle:vertical { background: %8; border-radius: 4px; min-height: 24px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
)")
      .arg(c.bg, c.fg, c.muted, c.problem, c.card, c.button, c.buttonHover, c.border, c.accent)
      .arg(c.accentText, c.field);
}

}  // namespace ovrin::app
