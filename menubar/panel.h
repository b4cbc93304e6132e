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

namespace ovrin::app {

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
  // The discovered printer chosen in the add-printer form (not observed).
  Found addAs;

  // Action slots, called on the UI thread by the controls.
  std::function<void()> onConnect, onDisconnect, onAddFolder, onPause, onOpenTasks, onOpenMade, onLoginItem,
      onTerminals, onUpdate, onHide, onQuit, onFindPrinters, onAddPrinter;
  std::function<void(const std::string& name)> onRemoveFolder, onRemovePrinter;
  std::function<void(const std::string& server)> onSwitchServer;
  std::function<void(int64_t id, bool allow)> onAnswer;

  // Copies the runner's state: online, paused, offline, tasks, open,
  // devices, unsaved. Texts from outside are kept to one short line.
  void setState(const runner::State& s);
  // Copies the saved configuration; an empty saved server leaves `server`.
  void setConfig(const config::Config& c);
  // The status line.
  std::string status();
  // The server the user chose: `server`, or the picker's address.
  std::string chosenServer();
  void closePicker();
  void closePrinterForm();
};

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

}  // namespace ovrin::app
