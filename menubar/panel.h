// The menu-bar panel's model, free of any UI toolkit: one observable value per
// thing the panel shows, the two operations that copy the runner's state and
// the saved configuration into it, the small resets, the action slots the
// controls call, and the functions that turn the model into the panel's texts.
// The views (views.h) are built on it; the application fills the slots and
// writes the pairing, approval and printer fields. Everything here belongs to
// the UI thread.
//
//   panel p;
//   p.onConnect = [&] { ... };
//   auto watch = p.code.Watch([&] { redraw(); });   // after every real change
//   p.code.Set("...");
//   p.setState(runner.State());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/sync.h"
#include "internal/config/config.h"
#include "internal/runner/runner.h"

namespace ovrin::menubar {

// Collects the values read while it is the current tracker (a view being
// built), so that the view can be rebuilt when one of them changes.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void Read(class Observed& value) = 0;
  // The tracker of the view being built on this thread, or nullptr.
  static Tracker* Current();

  // Makes t the current tracker for the scope (nullptr: reads are not tracked).
  class Scope {
   public:
    explicit Scope(Tracker* t);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Tracker* saved_;
  };
};

// What every observable value shares: its watchers.
class Observed {
 public:
  Observed();
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;
  // Calls fn after every real change, until the registration ends. The
  // registration may outlive the value (a view dropped after its panel).
  base::Registration Watch(std::function<void()> fn);

 protected:
  void notify();
  void track() {
    if (auto* t = Tracker::Current()) t->Read(*this);
  }

 private:
  struct Watchers {
    uint64_t next = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> list;
  };
  std::shared_ptr<Watchers> watchers_;
};

// One observable field. Writing a value equal to the current one notifies
// nobody; the records' == compares every field, nested lists and optional
// values included, which is the deep comparison the lists need.
template <class T>
class Value : public Observed {
 public:
  explicit Value(T v = T{}) : v_(std::move(v)) {}
  // The value, read by the view being built (which then follows it).
  const T& Get() {
    track();
    return v_;
  }
  // The value, without following it.
  const T& Peek() const { return v_; }
  void Set(T v) {
    if (v == v_) return;
    v_ = std::move(v);
    notify();
  }

 private:
  T v_;
};

// A printer that answered discovery.
struct Found {
  std::string Host;
  std::string Serial;
  std::string ModelCode;
  std::string ModelName;  // the model's display name
  std::string Name;       // as announced, or the model's display name
  bool LANOnly = false;
  bool operator==(const Found&) const = default;
};

struct panel {
  panel();
  panel(const panel&) = delete;
  panel& operator=(const panel&) = delete;

  Value<std::string> account;
  Value<std::string> code;
  Value<std::string> server;
  Value<bool> picking;
  Value<std::string> address;
  Value<std::vector<config::Pairing>> away;
  Value<std::string> problem;
  Value<bool> online;
  Value<bool> paused;
  Value<bool> atLogin;
  Value<std::string> offline;
  Value<std::vector<api::Task>> tasks;
  Value<std::vector<api::Approval>> approvals;
  Value<std::vector<config::Folder>> folders;
  Value<bool> made;
  Value<bool> terminals;
  Value<std::vector<std::string>> open;
  Value<std::vector<config::Printer>> printers;
  Value<std::vector<api::Device>> devices;
  Value<bool> adding;
  Value<bool> finding;
  Value<std::vector<Found>> found;
  Value<std::string> addHost;
  Value<std::string> addCode;
  Value<bool> connecting;
  // What waits in memory for room on the disk (from the runner's state).
  Value<std::vector<std::string>> unsaved;
  // The server Connect pairs with while the picker is closed, when the
  // environment names one (OVRIN_SERVER); empty otherwise.
  Value<std::string> pairWith;
  // The pairing page, when the user has to open it by hand: the browser could
  // not be opened, or the address is not a web page's (pairRefused) and was
  // not given to the opener. Emptied when the pairing ends.
  Value<std::string> pairPage;
  Value<bool> pairRefused;
  // The agents installed here, as the runner last looked; nothing before it has.
  Value<std::optional<std::vector<runner::Agent>>> agents;
  // The last few tasks that ended, newest first.
  Value<std::vector<runner::Ended>> recent;
  // The discovered printer chosen in the add-printer form (not observed).
  Found addAs;
  // How the texts name this machine ("this Mac", "this computer"; the
  // application sets it from the platform), and whether the build has an
  // update feed, so that "Check for updates" is offered (not observed).
  std::string machine = "this computer";
  bool updates = false;

  // Action slots, called on the UI thread by the controls.
  std::function<void()> onConnect, onDisconnect, onAddFolder, onPause, onOpenTasks, onOpenMade, onLoginItem,
      onTerminals, onUpdate, onHide, onQuit, onFindPrinters, onAddPrinter, onShowLog;
  std::function<void(const std::string&name)> onRemoveFolder, onRemovePrinter;
  std::function<void(const std::string& server)> onSwitchServer;
  std::function<void(int64_t id, bool allow)> onAnswer;

  // Copies the runner's state: online, paused, offline, tasks, open,
  // devices, unsaved. Texts from outside are kept to one short line.
  void setState(const runner::State& s);
  // Copies the saved configuration; an empty saved server leaves `server`.
  void setConfig(const config::Config& c);
  // The status line.
  std::string status();
  // The server the user chose: with the picker closed `pairWith` when set,
  // else `server`; with it open the picker's address.
  std::string chosenServer();
  void closePicker();
  void closePrinterForm();

  // The panel's texts that depend on the model. The views follow what they read.
  // "Connect this Mac to your Ovrin account, …"
  std::string connectText() const;
  // "Connects to " and the host Connect will pair with.
  std::string connectsTo();
  // The note above the pairing code: where to enter it.
  std::string pairingNote();
  // The terminals section's note.
  std::string terminalsNote();
  // The machine section's heading ("This Mac") and its first note.
  std::string machineHeading() const;
  std::string connectedNote();
};

// A question the application puts before doing something that cannot be
// taken back: its buttons are "Cancel" (the default) and `yes`.
struct Asking {
  std::string title, message, detail, yes;
  bool operator==(const Asking&) const = default;
};
// Before quitting with tasks running (tasks > 0).
Asking quitAsking(size_t tasks);
// Before disconnecting; tasks: how many run now.
Asking disconnectAsking(panel& p, size_t tasks);
// Before allowing terminals.
Asking terminalsAsking(const panel& p);

// An agent's line in the panel's list: its name, and how the user is logged
// in or what keeps it from taking tasks.
std::string agentLine(const runner::Agent& a);
// An ended task's line: its outcome and its prompt, shortened.
std::string endedLine(const runner::Ended& e);

// The status line of the printer with this serial.
std::string printerLine(const std::vector<api::Device>& devices, std::string_view serial);
// The detail of a permission question: a Bash command alone, else the input
// object's keys in order, one "key: value" line each; other input as it is.
// Each value is kept to one short line (control characters escaped).
std::string detail(std::string_view tool, std::string_view input);
// White space folded; at most 90 code points, then "…".
std::string brief(std::string_view text);
// The host (with its port) of an address; the text itself when it has none.
std::string host(std::string_view address);
// The phrase an approval card opens with for this tool.
std::string toolPhrase(std::string_view tool);
// Whether an address is one the application may hand to the desktop's
// opener as a web page: http or https, with a host. Anything else (a file,
// a custom scheme, an option such as "--version") would be run by the
// opener as the user.
bool webAddress(std::string_view address);

}  // namespace ovrin::menubar
