// The panel's printers: those watched, and the form that finds or adds one.
#include "menubar/view_kit.h"

namespace ovrin::menubar::view {

namespace {

QWidget* addPrinterForm(panel& p) {
  auto* c = card();
  add(c, textOf(
             [&p]() -> std::string {
               // A running search comes first, even if printers were already found. The last text
               // thus needs both a finished search and an empty list, and it points to the address
               // field as the way on.
               if (p.finding.Get()) return "Looking for printers on this network…";
               if (!p.found.Get().empty()) return "Found on this network:";
               return "No printer answered. Type its address from its network settings.";
             },
             "note"));
  // Keyed by serial, so a printer listed twice gets one row.
  add(c, keyed<Found>(
             p.found, [](auto& f) { return f.Serial; },
             [&p](const Found& f) {
               auto* r = row();
               auto* cl = cell();
               add(cl, text(f.Name));
               add(cl, text(f.ModelName + " at " + f.Host, "note"));
               addCell(r, cl);
               add(r, button(
                          "Choose",
                          [&p, f] {
                            // The whole choice is kept in addAs, not just its address. It is
                            // written before addHost, so that whatever runs on that Set already
                            // finds the printer that goes with the address.
                            p.addAs = f;
                            p.addHost.Set(f.Host);
                          },
                          "Choose " + f.Name));
               return r;
             }));
  add(c, field(p.addHost, "Address, such as 192.168.1.50"));
  add(c, field(p.addCode, "Access code, on the printer's screen under network settings"));
  add(c, text("Ovrin can watch any printer. To print from Ovrin, the printer needs LAN Only mode and then Developer "
              "Mode on, which disconnects it from Bambu's cloud and the Handy app.",
              "note"));
  auto* r = add(c, row());
  // The button stays pressable while connecting and changes its label instead; the check in the
  // press is what keeps a second one from calling onAddPrinter again. Peek is enough there, as a
  // press has nothing to follow.
  add(r, buttonOf([&p] { return p.connecting.Get() ? "Connecting…" : "Add"; },
                  [&p] {
                    if (!p.connecting.Peek()) call(p.onAddPrinter);
                  }));
  add(r, button("Cancel", [&p] { p.closePrinterForm(); }));
  lay(r)->addStretch();
  return c;
}

}  // namespace

// p.adding switches the group between two faces: the form, or the row with "Add printer". The hint
// needs both no printer and a closed form, while the list of watched printers stays in view with
// either face.
QWidget* printersGroup(panel& p) {
  auto* g = group();
  add(g, text("3D printers", "heading"));
  auto* hint = add(g, text("Add a Bambu Lab printer on this network to see how it is doing in Ovrin, and to print "
                           "what your tasks make.",
                           "note"));
  showWhile(hint, [&p] { return p.printers.Get().empty() && !p.adding.Get(); });
  // A row is found again by its serial, but removal goes by the printer's name.
  add(g, keyed<config::Printer>(
             p.printers, [](auto& x) { return x.Serial; },
             [&p](const config::Printer& x) {
               auto* r = row();
               auto* c = cell();
               add(c, text(x.Name));
               std::string serial = x.Serial;
               // The one part of the row that follows p.devices: a new reading changes this line
               // and leaves the row and its button alone. The serial is copied, since x is gone by
               // the time the line is next worked out.
               add(c, textOf([&p, serial] { return printerLine(p.devices.Get(), serial); }, "note"));
               addCell(r, c);
               std::string name = x.Name;
               add(r, button(
                          "Remove", [&p, name] { call(p.onRemovePrinter, name); }, "Remove " + name));
               return r;
             }));
  auto* form = add(g, addPrinterForm(p));
  showWhile(form, [&p] { return p.adding.Get(); });
  auto* r = add(g, row());
  showWhile(r, [&p] { return !p.adding.Get(); });
  add(r, button("Add printer", [&p] {
        // The form opens first, so it is already in view when the slot starts the search.
        p.adding.Set(true);
        call(p.onFindPrinters);
      }));
  lay(r)->addStretch();
  return g;
}

}  // namespace ovrin::menubar::view
