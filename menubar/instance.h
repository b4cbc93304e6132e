// One application per configuration home. The first start holds the lock
// "instance.lock" in the home for as long as it runs and listens on the
// socket "instance.sock" beside it (the home is private, the socket too). A
// later start finds the lock held: a windowed one asks the running
// application over the socket to show its panel and ends; a headless one
// refuses to start. Neither ever pairs or runs a runner loop of its own.
//
//   menubar::EnterHome(store.Dir(), menubar::Start::Windowed);   // ends the process if another runs
//   if (auto* one = menubar::HomeInstance()) one->OnShow([&] { return showPanel(); });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/log_file.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"

namespace ovrin::menubar {

// The running application's side: the lock, and the socket's listener on a
// thread of its own.
class Instance {
 public:
  // Takes the home's lock without waiting. Nothing (and no error) when
  // another process holds it; an error when the lock cannot be had at all.
  static base::Result<std::unique_ptr<Instance>> Claim(const std::string& dir);
  // Stops listening, removes the socket and releases the lock.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // What a later start's request runs (on the listener's thread; it must
  // not wait on the UI thread): true when the panel is being shown. Until it
  // is set the answer is that the application is starting.
  void OnShow(std::function<bool()> show);
  // From now on the answer is that the application is quitting (the show
  // callback is dropped; it is not called after this returns).
  void Quitting();

 private:
  Instance(base::fs::FileLock lock, std::string socket, int listener);
  void serve();
  void answer(int fd);

  base::fs::FileLock lock_;
  std::string socket_;  // "" when the path is too long for a socket
  int listener_ = -1;
  base::Signal stop_;
  base::Mutex mu_;
  std::function<bool()> show_ OVRIN_GUARDED_BY(mu_);
  bool quitting_ OVRIN_GUARDED_BY(mu_) = false;
  // Held while a request is answered (over the show callback), so that
  // Quitting can wait for an answer under way; it guards no field.
  base::Mutex answering_;
  std::jthread thread_;
};

// What the application running for a home answered.
enum class Other {
  Shown,     // its panel is on screen
  Headless,  // it runs without a window
  Starting,  // it has not shown its window yet
  Quitting,  // it is about to end
  Silent,    // no answer (its socket is missing, or it is stuck)
};
// Asks the application running for dir to show its panel, waiting at most limit.
Other AskToShow(const std::string& dir, base::Duration limit);

enum class Start { Windowed, Headless };
struct Claimed {
  std::unique_ptr<Instance> instance;  // this process's, when it is the first
  std::optional<int> exit;             // when another one runs: the status to end with (it is logged why)
};
// Claims the home, or (when another application has it) tells it or
// refuses, in one log line.
Claimed ClaimHome(const std::string& dir, Start start);

// The first step of the application's start, before anything reads the
// configuration or starts a thread: ClaimHome, ending the process when
// another application has the home; then the log goes to the home's log
// file too. What it claimed is HomeInstance() until the process ends.
void EnterHome(const std::string& dir, Start start);
// This process's claim; nothing before EnterHome, or when the lock could
// not be had.
Instance* HomeInstance();
// At the application's end: the log file closes and the home is free.
void LeaveHome();

// The application's log file, in its configuration home.
std::string LogPath(const std::string& dir);

}  // namespace ovrin::menubar
