/*
 * Builds the window content once and lets it follow the model: a fixed header and footer around a
 * scroll area that holds the unpaired or the paired view, chosen by whether p.account is empty.
 * Presses write the model or call its slots, and the result comes back through the values the
 * widgets read. The closures hold the panel by reference, so it must outlive the widgets. Two text
 * functions keep long input within the window, one by adding places to break and one by cutting,
 * and the style sheet finds its widgets by their role property.
 */
#include "menubar/views.h"

#include <QFrame>
#include <QScrollArea>

#include "internal/base/text.h"
#include "menubar/panel.h"
#include "menubar/view_kit.h"

namespace ovrin::menubar {

// Counts characters since the last white space and puts a break before the 31st, which then counts
// as the first of the next run. A run of 65 letters gets breaks after 30 and 60; one of 30 gets
// none.
std::string breakable(std::string_view s) {
  std::string valid = base::ValidUTF8(s);
  std::string out;
  int run = 0;
  for (size_t i = 0; i < valid.size(); i++) {
    unsigned char c = valid[i];
    // Bytes of the form 10xxxxxx continue a character. Counting and breaking only at the others
    // keeps a character whole: "…" is three bytes but adds one to the run. This relies on the text
    // having been made valid above.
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

// Lines are cut first, then characters, so a few very long lines are bounded too. The "…" comes on
// top of the limit, which makes 801 characters at most, and it is added once even if both cuts
// were made.
std::string shownDetail(std::string_view d) {
  std::string valid = base::ValidUTF8(d);
  auto lines = base::Split(valid, '\n');
  bool cut = lines.size() > 12;
  if (cut) lines.resize(12);
  std::string out = base::Join(lines, "\n");
  // Counted in characters, not bytes, so the cut cannot leave half of one at the end.
  if (base::RuneCount(out) > 800) {
    out = base::CutRunes(out, 800);
    cut = true;
  }
  return cut ? out + "…" : out;
}

QWidget* buildView(panel& p) {
  using namespace view;
  auto* body = box(false, 12, "body", 16);

  auto* header = add(body, group());
  add(header, text("Ovrin Runner", "title"));
  auto* status = add(header, textOf([&p] { return p.status(); }, "note"));
  // Before pairing there is no status to tell; an empty account hides the line.
  showWhile(status, [&p] { return !p.account.Get().empty(); });
  auto* problem = add(header, row());
  showWhile(problem, [&p] { return !p.problem.Get().empty(); });
  auto* pc = cell();
  add(pc, textOf([&p] { return p.problem.Get(); }, "problem"));
  addCell(problem, pc);
  // Emptying the value is all it takes: the row's own condition then hides it. No slot is called.
  add(problem, button(
                   "OK", [&p] { p.problem.Set(""); }, "Dismiss the problem"));

  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  // The content gets the width of the view, and with the horizontal bar off anything wider would
  // be out of reach. Long texts therefore have to be able to wrap.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setProperty("role", "scroll");
  // The account is read inside the builder, so pairing or disconnecting replaces the whole
  // content. Other changes are handled by the widgets within it.
  scroll->setWidget(new Dynamic([&p](QWidget* into) {
    add(into, p.account.Get().empty() ? disconnected(p) : connected(p));
    lay(into)->addStretch();
  }));
  // Both the area and its content carry the role, so that the style makes both transparent and the
  // body's background shows through.
  scroll->widget()->setProperty("role", "scroll");
  scroll->widget()->layout()->setContentsMargins(0, 0, 10, 0);  // room for the scroll bar
  // The stretch gives the scroll area all the height left; header and footer keep theirs and stay
  // in view.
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
  // Filled by position. A new colour needs its place in this list of names, in both sets of values
  // and in the arguments below, all in the same order.
  struct {
    const char *bg, *fg, *muted, *problem, *card, *button, *buttonHover, *border, *accent, *accentText, *field;
  } c = dark ? decltype(c){"#242426", "#ececee", "#9a9aa0", "#ff6b5e", "#2f2f33", "#3a3a3f",
                           "#46464c", "#4a4a50", "#0a84ff", "#ffffff", "#1c1c1e"}
             : decltype(c){"#f5f5f7", "#1d1d1f", "#6e6e73", "#c4291c", "#ffffff", "#ffffff",
                           "#ececf0", "#d2d2d7", "#0071e3", "#ffffff", "#ffffff"};
  // One arg call takes at most nine texts, hence two: the first fills %1 to %9, the second the
  // lowest markers left, %10 and %11. %8 is the border colour, which also serves pressed buttons
  // and the scroll bar's handle.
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

}  // namespace ovrin::menubar
