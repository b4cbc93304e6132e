// The panel before the machine is paired: its code, or Connect and the
// server picker (which the paired panel shows too, to switch servers).
#include <QScrollArea>
#include <QTimer>

#include "menubar/view_kit.h"

// The example of a test server on this machine in the server picker's note.
#ifndef OVRIN_EXAMPLE_SERVER
#define OVRIN_EXAMPLE_SERVER "http://localhost:8377"
#endif

namespace ovrin::menubar::view {

// Both faces are built at once and p.picking shows one of them: the closed row, or the card with
// the form. As the state is in the model and not in the widget, a picker built anew comes up in
// the same face.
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
        // Only a server other than the default is copied into the field; the default is its
        // placeholder already. With the default in use, an address typed earlier stays as it is.
        // The field is filled before picking is set, so the form opens with its text in place.
        if (p.server.Peek() != config::DefaultServer()) p.address.Set(p.server.Peek());
        p.picking.Set(true);
      }));
  if (!switching) {
    lay(r)->addStretch();
    auto* connect = add(closed, row());
    add(connect, button(
                     "Connect", [&p] { call(p.onConnect); }, {}, true));
    lay(connect)->addStretch();
  }

  auto* open = add(w, card());
  showWhile(open, [&p] { return p.picking.Get(); });
  // The form may open below the fold: it is scrolled into view once shown.
  follow(open, [&p, open] {
    // Reading picking here is what makes this run on each change; closing the form needs no
    // scrolling.
    if (!p.picking.Get()) return;
    // Put off to the next turn of the event loop, when the form just shown has had its place in
    // the layout worked out. With open as the context, the timer does nothing if the form is
    // deleted before that.
    QTimer::singleShot(0, open, [open] {
      // The picker does not know where it was placed, so it looks upwards for the nearest scroll
      // area and keeps 16 pixels free above or below. Without such a parent nothing happens.
      for (QWidget* up = open->parentWidget(); up; up = up->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(up)) return scroll->ensureWidgetVisible(open, 0, 16);
      }
    });
  });
  add(open, text("Ovrin server", "heading"));
  // The pairings kept for other servers. Their Switch sends the stored address as it is and
  // ignores the field below.
  add(open, keyed<config::Pairing>(
                p.away, [](auto& a) { return a.Server; },
                [&p](const config::Pairing& a) {
                  auto* r = row();
                  auto* c = cell();
                  add(c, text(host(a.Server)));
                  // An account may be missing from a kept pairing; the row then shows the host
                  // alone.
                  if (!a.Account.empty()) add(c, text("Connected as " + a.Account, "note"));
                  addCell(r, c);
                  std::string server = a.Server;
                  add(r, button(
                             "Switch", [&p, server] { call(p.onSwitchServer, server); }, "Switch to " + host(server)));
                  return r;
                }));
  add(open, field(p.address, config::DefaultServer()));
  add(open, text("Only for an Ovrin of your own or a test one, such as " + std::string(OVRIN_EXAMPLE_SERVER) +
                     ". Left empty, it is " + host(config::DefaultServer()) +
                     ". The connection to the one you leave is kept.",
                 "note"));
  auto* actions = add(open, row());
  if (switching) {
    add(actions, button(
                     "Switch", [&p] { call(p.onSwitchServer, p.chosenServer()); }, "Switch server", true));
  } else {
    add(actions, button(
                     "Connect", [&p] { call(p.onConnect); }, {}, true));
  }
  // closePicker also empties the address, so an abandoned entry does not come back at the next
  // opening.
  add(actions, button(
                   "Cancel", [&p] { p.closePicker(); }, "Keep the server"));
  lay(actions)->addStretch();
  return w;
}

// p.code alone decides what is below the text: empty shows the picker, anything else the code
// group. Both exist all the time, so a code that arrives or goes rebuilds nothing.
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
  // Has its own condition inside the code group: the address appears only when there is one, and
  // is hidden with the group once the code is gone.
  showWhile(page, [&p] { return !p.pairPage.Get().empty(); });
  auto* c = add(code, textOf([&p] { return p.code.Get(); }, "code"));
  static_cast<QLabel*>(c)->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return g;
}

}  // namespace ovrin::menubar::view
