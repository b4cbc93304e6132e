/*
 * Builds the panel's widgets and keeps them in step with observed values. A function handed to
 * follow() runs at once, and the values it reads decide when it runs again; labels, buttons,
 * fields and visibility all rest on this. Dynamic applies it to whole subtrees, replacing its
 * content when a value read while building changes.
 */
#include "menubar/view_kit.h"

#include <set>

#include <QFrame>

#include "menubar/views.h"

namespace ovrin::menubar::view {

namespace {

// Runs fn, and again each time a value it read changes. Owned by a widget,
// so it ends with it.
class Follow : public QObject, public Tracker {
 public:
  Follow(QObject* owner, std::function<void()> fn) : QObject(owner), fn_(std::move(fn)) { run(); }
  void Read(Observed& v) override {
    // A value read twice in one run is watched once, so its change does not cause two runs.
    if (seen_.insert(&v).second) regs_.push_back(v.Watch([this] { run(); }));
  }

 protected:
  void run() {
    // The old registrations go first, so a value that fn_ no longer reads, for example in a branch
    // not taken this time, stops causing runs.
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

}  // namespace

// The owner deletes the Follow as its QObject child, so fn may use the owner but anything else it
// refers to must live as long.
void follow(QObject* owner, std::function<void()> fn) { new Follow(owner, std::move(fn)); }

void dropLater(QWidget* w) {
  // The old content may hold the very button whose click caused the change.
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

QWidget* box(bool horizontal, int gap, const char* role, int padding) {
  // role is tested for null first, because a string_view cannot be made from a null pointer.
  auto* w = role && std::string_view(role) == "card" ? new QFrame : new QWidget;
  if (role) w->setProperty("role", role);
  auto* l = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(w)) : new QVBoxLayout(w);
  l->setContentsMargins(padding, padding, padding, padding);
  l->setSpacing(gap);
  return w;
}
// Only for widgets whose layout is a box layout, as box() and Dynamic make them; the cast is not
// checked.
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
// Stretch 1 lets the cells share the spare width, which children placed with add() do not claim.
void addCell(QWidget* r, QWidget* c) { lay(r)->addWidget(c, 1); }

QLabel* text(std::string_view s, const char* role) {
  auto* l = new QLabel;
  l->setTextFormat(Qt::PlainText);  // what the service or an agent wrote is never markup
  l->setWordWrap(true);
  l->setText(q(breakable(s)));
  if (role) l->setProperty("role", role);
  return l;
}
QLabel* textOf(std::function<std::string()> fn, const char* role) {
  auto* l = text("", role);
  follow(l, [l, fn = std::move(fn)] { l->setText(q(breakable(fn()))); });
  return l;
}
void showWhile(QWidget* w, std::function<bool()> cond) {
  follow(w, [w, cond = std::move(cond)] { w->setVisible(cond()); });
}

QPushButton* button(std::string_view label, std::function<void()> fn, std::string_view access, bool primary) {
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
QLineEdit* field(Value<std::string>& v, std::string_view placeholder) {
  auto* e = new QLineEdit;
  e->setPlaceholderText(q(placeholder));
  e->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  // textEdited comes only from the user's typing, not from setText, so the update below does not
  // loop back. v is held by reference and must outlive the field.
  QObject::connect(e, &QLineEdit::textEdited, e, [&v](const QString& s) { v.Set(s.toStdString()); });
  follow(e, [e, &v] {
    auto s = q(v.Get());
    // After a keystroke the text already matches; setting it again would move the cursor to the
    // end.
    if (e->text() != s) e->setText(s);
  });
  return e;
}

Dynamic::Dynamic(std::function<void(QWidget*)> build) : build_(std::move(build)) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  // Comes after the layout is made, because follow() calls rebuild() at once and that adds to it.
  follow(this, [this] { rebuild(); });
}

void Dynamic::rebuild() {
  if (content_) dropLater(content_);
  content_ = box(false, 0);
  build_(content_);
  lay(this)->addWidget(content_);
  // A child added to a parent already on screen stays hidden until it is shown.
  content_->show();
}

}  // namespace ovrin::menubar::view
