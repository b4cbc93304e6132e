/*
 * Holds the menu-bar panel's observable model and turns it into the texts shown. State arrives
 * through setState and setConfig, which write the fields with Value::Set; a write that changes
 * something reaches notify, which runs the watchers at once. A read with Get reports the value to
 * the thread's current Tracker, a read with Peek does not, so each text method picks between them
 * by whether a view has to follow the value. The functions from agentLine on depend on their
 * arguments alone.
 */
#include "menubar/panel.h"

#include <algorithm>
#include <memory>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace ovrin::menubar {

namespace {
thread_local Tracker* current = nullptr;
}  // namespace

Tracker* Tracker::Current() { return current; }
// Scopes nest: each one remembers the tracker it replaced, so after Scope(A) and then Scope(B),
// the end of B makes A current again. This holds only if they end in reverse order, as local
// variables do.
Tracker::Scope::Scope(Tracker* t) : saved_(current) { current = t; }
Tracker::Scope::~Scope() { current = saved_; }

// The list sits behind a shared pointer so that a registration can hold it weakly and notice that
// the value is gone.
Observed::Observed() : watchers_(std::make_shared<Watchers>()) {}

// Ids come from a counter and are not reused, so ending an old registration cannot remove a
// watcher added later. Once the value is destroyed the weak pointer no longer locks and ending the
// registration does nothing.
base::Registration Observed::Watch(std::function<void()> fn) {
  uint64_t id = watchers_->next++;
  watchers_->list.emplace_back(id, std::move(fn));
  return base::Registration([weak = std::weak_ptr<Watchers>(watchers_), id] {
    if (auto w = weak.lock()) std::erase_if(w->list, [id](auto& e) { return e.first == id; });
  });
}

void Observed::notify() {
  // A watcher may end its own or another's registration (a view rebuilt),
  // so each one is looked up again before it is called.
  auto w = watchers_;
  // The ids are copied first because a watcher that adds or removes one changes the vector and
  // would invalidate an iterator over it. A watcher added during the round is first called at the
  // next change. The local shared pointer keeps the list alive even if a watcher destroys the
  // value.
  std::vector<uint64_t> ids;
  for (auto& e : w->list) ids.push_back(e.first);
  for (uint64_t id : ids) {
    auto it = std::find_if(w->list.begin(), w->list.end(), [id](auto& e) { return e.first == id; });
    if (it == w->list.end()) continue;
    auto fn = it->second;  // the watcher may unregister while it runs
    fn();
  }
}

panel::panel() : server(config::DefaultServer()) {}

namespace {

// A text from outside (the service, an agent, a printer) as the panel shows
// it: one line, short.
std::vector<std::string> shown(std::vector<std::string> texts) {
  for (auto& t : texts) t = base::Outside(t);
  return texts;
}

}  // namespace

// Each Set notifies immediately, so a watcher of online that looks at tasks still sees the
// previous list. Outside texts are cleaned before Set, since Set compares with the cleaned text
// stored last time; comparing raw text would report a change where there is none.
void panel::setState(const runner::State& s) {
  online.Set(s.Online);
  paused.Set(s.Paused);
  offline.Set(base::Outside(s.Problem));
  tasks.Set(s.Tasks);
  open.Set(shown(s.Terminals));
  devices.Set(s.Printers);
  unsaved.Set(s.Unsaved);
  std::optional<std::vector<runner::Agent>> found = s.Agents;
  // An unset optional is passed on unset, which stays distinct from an empty list of agents.
  if (found) {
    for (auto& a : *found) a.Login = base::Outside(a.Login), a.Why = base::Outside(a.Why);
  }
  agents.Set(found);
  std::vector<runner::Ended> ended = s.Recent;
  for (auto& e : ended) e.Error = base::Outside(e.Error);
  recent.Set(ended);
}

void panel::setConfig(const config::Config& c) {
  account.Set(c.Paired() ? base::Outside(c.Account) : "");
  if (!c.Server.empty()) server.Set(c.Server);
  away.Set(c.Away);
  folders.Set(c.Folders);
  printers.Set(c.Printers);
  terminals.Set(c.Terminals);
}

// The order of the checks is the priority. A view follows only the values read up to the one that
// decides, which is enough: a later value cannot alter the text until an earlier one changes.
std::string panel::status() {
  // Nothing is lost meanwhile, but the user has to make room.
  if (auto& what = unsaved.Get(); !what.empty()) {
    return "The disk is full: " + base::Join(what, ", ") + (what.size() == 1 ? " waits" : " wait") + " to be saved";
  }
  if (!offline.Get().empty()) return "Cannot reach Ovrin: " + offline.Peek();
  if (!online.Get()) return "Connecting";
  if (!approvals.Get().empty()) return "Waiting for you";
  if (!tasks.Get().empty()) return "Working";
  if (paused.Get()) return "Paused";
  return "Ready for tasks";
}

std::string panel::chosenServer() {
  if (!picking.Peek()) return pairWith.Peek().empty() ? server.Peek() : pairWith.Peek();
  std::string typed(base::TrimSpace(address.Peek()));
  if (typed.empty()) return config::DefaultServer();
  if (typed.find("://") == std::string::npos) return "https://" + typed;
  return typed;
}

void panel::closePicker() {
  // The picker closes first. Emptying the address first would let a watcher see an open picker
  // with no address, which chosenServer takes for the default server.
  picking.Set(false);
  address.Set("");
}

void panel::closePrinterForm() {
  adding.Set(false);
  addHost.Set("");
  addCode.Set("");
  found.Set({});
  // A plain field, so this reset notifies nobody.
  addAs = Found{};
}

namespace {
// "This Mac" from "this Mac".
std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  return s;
}
}  // namespace

std::string panel::connectText() const {
  return "Connect " + machine +
         " to your Ovrin account, and the tasks you send are worked on here by Claude Code, Codex, OpenCode or Pi.";
}

std::string panel::connectsTo() {
  // What chosenServer reads, followed.
  (void)picking.Get();
  (void)pairWith.Get();
  (void)server.Get();
  (void)address.Get();
  return "Connects to " + host(chosenServer());
}

// The page is tested first, so pairRefused has no effect while the page is empty.
std::string panel::pairingNote() {
  if (pairPage.Get().empty()) return "Enter this code in Ovrin, which just opened. It is already copied.";
  if (pairRefused.Get()) {
    return "Ovrin gave a pairing page that is not a web address, so it was not opened. Open it yourself only if "
           "you trust this server, and enter the code there; it is already copied:";
  }
  return "The browser could not be opened. Open this address in your browser and enter the code there; it is "
         "already copied:";
}

std::string panel::terminalsNote() {
  if (!terminals.Get()) {
    return "Off. With them on, you can go on with a finished task in a terminal, from Ovrin in any browser.";
  }
  if (!open.Get().empty()) return "Open right now: " + base::Join(open.Peek(), ", ");
  return "Allowed. Whoever can sign in to your Ovrin account has full access to " + machine + ".";
}

std::string panel::machineHeading() const { return capitalised(machine); }

std::string panel::connectedNote() {
  std::string s = "Connected to " + account.Get();
  // The comparison is on the exact text, so the server is named whenever its address is spelled
  // differently from the default.
  if (server.Get() != config::DefaultServer()) s += " on " + host(server.Peek());
  return s;
}

Asking quitAsking(size_t tasks) {
  bool one = tasks == 1;
  return Asking{.title = "Quit Ovrin Runner",
                .message = one ? "A task is running here." : std::to_string(tasks) + " tasks are running here.",
                .detail = std::string(one ? "Quitting stops it now: what it has changed so far is committed, and Ovrin "
                                            "shows it as failed, because the runner was shut down."
                                          : "Quitting stops them now: what they have changed so far is committed, and "
                                            "Ovrin shows them as failed, because the runner was shut down.") +
                          " Tasks still waiting in Ovrin are taken when the runner is back.",
                .yes = "Quit"};
}

// The question is put once and not followed, hence Peek. With no task running the detail ends
// after the sentence on what is kept.
Asking disconnectAsking(panel& p, size_t tasks) {
  std::string who = p.account.Peek();
  if (p.server.Peek() != config::DefaultServer()) who += " on " + host(p.server.Peek());
  std::string detail = "Ovrin forgets " + p.machine +
                       ": no task can be sent here until you connect it again, with a new code. The folders, "
                       "printers and settings here are kept.";
  if (tasks == 1) detail += " The task running here is stopped.";
  if (tasks > 1) detail += " The " + std::to_string(tasks) + " tasks running here are stopped.";
  return Asking{.title = "Disconnect",
                .message = "Disconnect " + p.machine + " from " + who + "?",
                .detail = detail,
                .yes = "Disconnect"};
}

Asking terminalsAsking(const panel& p) {
  return Asking{.title = "Allow terminals",
                .message = "Allow terminals on " + p.machine + "?",
                .detail =
                    "A terminal gives full access to this machine, as you.\n\n"
                    "Whoever can sign in to your Ovrin account can then run any command here, read any file you can "
                    "read and use the accounts you are signed in to. Ovrin's approval step does not apply in a "
                    "terminal. Claude can be misled by what it reads, and there it follows your own Claude Code "
                    "settings only.\n\n"
                    "We recommend running Ovrin Runner in a sandbox: a virtual machine, a container or a separate "
                    "computer that holds nothing you would mind losing or leaking.",
                .yes = "Allow"};
}

std::string agentLine(const runner::Agent& a) { return a.Name + ": " + (a.Login.empty() ? a.Why : a.Login); }

std::string endedLine(const runner::Ended& e) {
  // Any status other than these two, an unknown one included, reads as "Failed".
  std::string outcome = e.Status == "succeeded" ? "Done" : e.Status == "cancelled" ? "Stopped" : "Failed";
  return outcome + ": " + brief(e.Prompt);
}

bool webAddress(std::string_view address) {
  auto u = boost::urls::parse_absolute_uri(address);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return false;
  std::string scheme = base::ToLowerASCII(u->scheme());
  return scheme == "http" || scheme == "https";
}

std::string printerLine(const std::vector<api::Device>& devices, std::string_view serial) {
  auto d = std::find_if(devices.begin(), devices.end(), [&](auto& x) { return x.Identifier == serial; });
  if (d == devices.end()) return "Connecting";
  std::string line;
  if (d->Status == "failed") {
    line = "Stopped";
  } else if (d->Status == "offline") {
    // Returns at once, so an unreachable printer never gets the "only watch" ending added below.
    return d->Error.empty() ? "Not reachable" : "Not reachable: " + base::Outside(d->Error);
  } else if (d->Status == "finished") {
    line = "Finished " + base::Outside(d->Job);
  } else if (d->Status == "printing" || d->Status == "paused" || d->Status == "preparing") {
    line = d->Status == "printing" ? "Printing" : d->Status == "paused" ? "Paused" : "Getting ready";
    if (!d->Job.empty()) line += " " + base::Outside(d->Job);
    // Progress is optional: 0 is shown as "0%", and only an unset value is left out.
    if (d->Progress) line += ", " + std::to_string(*d->Progress) + "%";
  } else {
    line = "Ready";
  }
  if (!d->CanPrint) line += ". Ovrin can only watch it";
  return line;
}

std::string detail(std::string_view tool, std::string_view input) {
  // Each value on its line as it is, nothing hidden on a line of its own.
  auto j = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
  // The parser is told not to throw; text that is not JSON gives a discarded value, which is no
  // object and so is shown as it came.
  if (!j.is_object()) return base::Outside(input);
  // The short form is used only if nothing but a description is left out. With a timeout beside
  // the command the whole object is listed, so the user sees every key.
  if (tool == "Bash" && j.contains("command") && j["command"].is_string() &&
      (j.size() == 1 || (j.size() == 2 && j.contains("description")))) {
    return base::Outside(j["command"].get<std::string>());
  }
  // nlohmann's object keeps its keys sorted, which is the order wanted.
  std::string out;
  for (auto& [key, value] : j.items()) {
    if (!out.empty()) out += "\n";
    out += base::Outside(key) + ": ";
    // Key and value are escaped separately, so a line break inside one cannot pass for another
    // "key: value" line. Strings lose their quotes; other values are dumped compactly on one line.
    out += base::Outside(value.is_string() ? value.get<std::string>()
                                           : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return out;
}

std::string brief(std::string_view text) {
  // Escaping comes before counting, so an escape written as several characters counts as several
  // towards the 90.
  std::string folded = base::Outside(base::FoldSpace(text));
  if (base::RuneCount(folded) <= 90) return folded;
  return base::CutRunes(folded, 90) + "…";
}

std::string host(std::string_view address) {
  auto u = boost::urls::parse_uri_reference(address);
  // A relative reference parses too but has no authority, so "ovrin.example" without a scheme
  // comes back whole. Any scheme is accepted here, unlike in webAddress.
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::string(address);
  return std::string(u->encoded_host_and_port());
}

std::string toolPhrase(std::string_view tool) {
  static const std::pair<std::string_view, std::string_view> phrases[] = {
      {"Bash", "Run a command"}, {"Edit", "Change a file"},       {"Read", "Read a file outside its folder"},
      {"Write", "Write a file"}, {"WebFetch", "Open a web page"}, {"WebSearch", "Search the web"},
  };
  for (auto& [name, phrase] : phrases) {
    if (tool == name) return std::string(phrase);
  }
  return "Use " + std::string(tool);
}

}  // namespace ovrin::menubar
