// The panel of a paired machine: the questions that need the user, the work
// under way and lately, folders, agents, printers, terminals and the machine.
#include "internal/base/text.h"
#include "menubar/view_kit.h"
#include "menubar/views.h"

namespace ovrin::menubar::view {

namespace {

// A card is a still picture of one approval: nothing in it follows the model, and a press just
// calls p.onAnswer. The card goes away when the approval leaves p.approvals, so the list, not the
// button, decides how long it stays.
QWidget* approvalCard(panel& p, const api::Approval& a) {
  auto* c = card();
  // Tool "Edit" with folder "site" reads "Change a file in site"; an empty folder adds nothing
  // after the phrase.
  add(c, text(toolPhrase(a.Tool) + (a.Folder.empty() ? "" : " in " + a.Folder)));
  add(c, text(shownDetail(detail(a.Tool, a.Input)), "detail"));
  add(c, text("For: " + brief(a.Prompt), "note"));
  auto* r = add(c, row());
  // Copied out, because a is an element of the list and the closures below live on after that list
  // is replaced.
  int64_t id = a.ID;
  add(r, button(
             "Allow once", [&p, id] { call(p.onAnswer, id, true); }, {}, true));
  add(r, button("Don't allow", [&p, id] { call(p.onAnswer, id, false); }));
  lay(r)->addStretch();
  return c;
}

}  // namespace

// Runs inside the builder of a Dynamic, so a value read directly in this body would have the whole
// stack rebuilt on each change. The model's changing values are therefore read inside the lambdas
// given to showWhile, textOf, buttonOf and keyed, and a change touches just the widget concerned.
QWidget* connected(panel& p) {
  auto* stack = box(false, 18);

  auto* needs = add(stack, group());
  showWhile(needs, [&p] { return !p.approvals.Get().empty(); });
  add(needs, text("Needs you", "heading"));
  // Keyed by ID: a question that stays keeps its card, so its buttons are not replaced under the
  // pointer when another question arrives.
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
                   // The outcome and, for a task that ended with an error, the reason below it:
                   // "Failed: fix it" over "Codex is not logged in". Without an error the cell
                   // holds a single line.
                   auto* c = cell();
                   add(c, text(endedLine(e)));
                   if (!e.Error.empty()) add(c, text(brief(e.Error), "problem"));
                   return c;
                 }));

  auto* folders = add(stack, group());
  add(folders, text("Folders tasks may work in", "heading"));
  auto* none = add(folders, text("None yet. Tasks can still use your notes and files in Ovrin.", "note"));
  // The opposite of the list below, which hides itself when it has no rows: either this note or
  // the folders are in view, not both.
  showWhile(none, [&p] { return p.folders.Get().empty(); });
  // The name is both the key and what onRemoveFolder gets, so it has to identify the folder; a
  // second folder of the same name would get no row.
  add(folders, keyed<config::Folder>(
                   p.folders, [](auto& f) { return f.Name; },
                   [&p](const config::Folder& f) {
                     auto* r = row();
                     auto* c = cell();
                     add(c, text(f.Name));
                     add(c, text(f.Path, "note"));
                     addCell(r, c);
                     // The button outlives f, so it holds its own copy of the name. The longer
                     // "Remove " + name tells apart buttons that all read "Remove".
                     std::string name = f.Name;
                     add(r, button(
                                "Remove", [&p, name] { call(p.onRemoveFolder, name); }, "Remove " + name));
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
  // p.agents has three states: no value hides the whole group, an empty list shows the note on
  // installing one, and a filled list shows the agents' lines.
  showWhile(agents, [&p] { return p.agents.Get().has_value(); });
  add(agents, text("Agents here", "heading"));
  auto* noAgent = add(agents, text("None is installed. Install Claude Code, Codex, OpenCode or Pi and log in to "
                                   "it; the runner looks again within five minutes.",
                                   "note"));
  // Get makes the condition follow the value and, when there is none, stops before Peek()-> would
  // reach into an empty optional.
  showWhile(noAgent, [&p] { return p.agents.Get() && p.agents.Peek()->empty(); });
  // All agents go into one label, one line each, so a change sets a text and needs no rows. No
  // value gives an empty text, which stays unseen because the group is hidden then.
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
  // One slot serves both directions. The label turns when the application writes p.terminals, not
  // at the press, so it shows the state that really holds.
  add(tr, buttonOf([&p] { return p.terminals.Get() ? "Turn off terminals" : "Allow terminals"; },
                   [&p] { call(p.onTerminals); }));
  lay(tr)->addStretch();

  auto* mac = add(stack, group());
  add(mac, text(p.machineHeading(), "heading"));
  add(mac, textOf([&p] { return p.connectedNote(); }, "note"));
  // With true the picker offers Switch, and leaves out Connect and the note of the server it would
  // connect to.
  add(mac, serverPicker(p, true));
  auto* mr = add(mac, row());
  add(mr, buttonOf([&p] { return p.atLogin.Get() ? "Don't start at login" : "Start at login"; },
                   [&p] { call(p.onLoginItem); }));
  add(mr, button("Disconnect", [&p] { call(p.onDisconnect); }));
  lay(mr)->addStretch();
  auto* ur = add(mac, row());
  // Read once while the section is built, not followed: the flag has to be set before the
  // machine's account brings this section up.
  if (p.updates) add(ur, button("Check for updates", [&p] { call(p.onUpdate); }));
  add(ur, button("Show log", [&p] { call(p.onShowLog); }));
  lay(ur)->addStretch();

  // Takes up the spare height, so that a few short sections stay together at the top.
  lay(stack)->addStretch();
  return stack;
}

}  // namespace ovrin::menubar::view
