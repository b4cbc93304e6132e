// The building blocks of the panel's views (views.h): widgets whose texts,
// visibility and rows follow the panel model's values, and the sections of
// the panel built from them. Only the views' own files include this.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "internal/base/sync.h"
#include "menubar/panel.h"

namespace ovrin::menubar::view {

inline QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Runs fn, and again each time a value it read changes; it ends with owner.
void follow(QObject* owner, std::function<void()> fn);
// Takes w out of sight and deletes it once its events are done.
void dropLater(QWidget* w);

// A box of widgets side by side or one above the other; role "card" makes it
// a framed card.
QWidget* box(bool horizontal, int gap, const char* role = nullptr, int padding = 0);
QBoxLayout* lay(QWidget* w);
QWidget* group();
QWidget* row();
QWidget* card();
// A column in a row that takes the room left.
QWidget* cell();
QWidget* add(QWidget* parent, QWidget* child);
void addCell(QWidget* r, QWidget* c);

// A label of plain text (what the service or an agent wrote is never markup).
QLabel* text(std::string_view s, const char* role = nullptr);
// A label whose text follows the values fn reads.
QLabel* textOf(std::function<std::string()> fn, const char* role = nullptr);
void showWhile(QWidget* w, std::function<bool()> cond);
QPushButton* button(std::string_view label, std::function<void()> fn, std::string_view access = {},
                    bool primary = false);
QPushButton* buttonOf(std::function<std::string()> label, std::function<void()> fn);
// A text field that writes v as it is edited and follows it.
QLineEdit* field(Value<std::string>& v, std::string_view placeholder);

// Calls a slot if the application filled it.
template <class F, class... A>
void call(const F& slot, A&&... args) {
  if (slot) slot(std::forward<A>(args)...);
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
  explicit Dynamic(std::function<void(QWidget*)> build);

 private:
  void rebuild();
  std::function<void(QWidget*)> build_;
  QWidget* content_ = nullptr;
};

// The sections of the panel.
// Not paired: the pairing code, or Connect with the server picker.
QWidget* disconnected(panel& p);
// The server picker: Connect or Switch, and the form for another server.
QWidget* serverPicker(panel& p, bool switching);
// Paired: what needs the user, the work, the folders, agents, printers,
// terminals and the machine.
QWidget* connected(panel& p);
// The printers and the form that adds one.
QWidget* printersGroup(panel& p);

}  // namespace ovrin::menubar::view
