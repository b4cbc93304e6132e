// The configuration store: everything the runner remembers between runs, kept
// in config.json in the configuration home. Any thread (the runner loop, the
// terminal relay, the panel) reads it with Load, which takes no lock; every
// write goes through Update, one read-modify-write serialised against the
// other threads of this process and against other runner processes. The same
// module holds the instance lock of the runner loop and the check of a server
// address the user typed.
//
//   auto store = config::Store::Open();          // once, at start-up
//   auto cfg = store->Load();                    // any thread, any time
//   store->Update([](config::Config& c) { c.Terminals = true; return base::Ok(); });
//   auto release = store->LockInstance();        // the runner loop
//   if (!release) ... "a runner is already running on this machine"
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ovrin::config {

// The service's public address, a setting of the build.
std::string DefaultServer();

// A folder that tasks may work in.
struct Folder {
  std::string Name;  // unique within Config::Folders
  std::string Path;  // absolute, symbolic links resolved; unique
  bool operator==(const Folder&) const = default;
};

// A pairing with another server, set aside by a server switch.
struct Pairing {
  std::string Server;
  std::string Token;
  std::string Name;
  std::string Account;
  bool operator==(const Pairing&) const = default;
};

// An added 3D printer.
struct Printer {
  std::string Name;        // unique within Config::Printers
  std::string Host;        // network address
  std::string Serial;      // unique within Config::Printers
  std::string AccessCode;  // the printer's LAN access code (a secret)
  std::string Model;       // model code; may be empty
  std::string CertPin;     // pinned certificate fingerprint; may be empty
  bool operator==(const Printer&) const = default;
};

// The saved configuration. A default-constructed Config is the record used
// when config.json is missing: the default server, everything else empty.
struct Config {
  std::string Server = DefaultServer();
  std::string Token;  // empty: not paired
  std::string Name;
  std::string Account;
  std::vector<config::Folder> Folders;
  std::vector<Pairing> Away;
  bool Terminals = false;
  std::vector<config::Printer> Printers;

  // The folder with exactly this name (case-sensitive), or nothing.
  std::optional<config::Folder> FindFolder(std::string_view name) const;
  // The printer with exactly this serial, or nothing.
  std::optional<config::Printer> FindPrinter(std::string_view serial) const;
  // True when the machine holds a token for Server.
  bool Paired() const { return !Token.empty(); }

  bool operator==(const Config&) const = default;
};

// The configuration home: OVRIN_RUNNER_HOME when set and not empty, else
// "ovrin-runner" in the user's configuration folder. Not created here.
base::Result<std::string> HomePath();

// The JSON text of a configuration as config.json holds it (two-space
// indentation, keys in field order). Fails on texts that are not UTF-8.
base::Result<std::string> Encode(const Config& cfg);
// Decodes config.json's text onto the default record: keys present replace
// the defaults, missing keys keep them, unknown keys are ignored.
base::Result<Config> Decode(std::string_view text);

// A handle to the configuration home. Copies share the same state, so a
// Store is passed around by value and used from any thread.
class Store {
 public:
  // Chooses the configuration home (HomePath), creates it (0700, with its
  // parents) and resolves its symbolic links. Errors are returned as is.
  static base::Result<Store> Open();
  // As Open, with the home given (tests, tools).
  static base::Result<Store> OpenAt(const std::string& home);

  // The configuration home: absolute, symbolic links resolved.
  const std::string& Dir() const;

  // The saved configuration (the default record when there is no file).
  // Error "<path> is not readable: <why>" when the file cannot be decoded.
  // Takes no lock; any thread.
  base::Result<Config> Load() const;

  // Loads, calls change with the record and writes the result back in one
  // step, serialised against other threads and other processes. Nothing is
  // written when loading fails or change returns an error (that error is
  // returned). change runs under the store's locks: it must not call Update.
  // When the disk is full, the changed record is kept in memory instead and
  // this succeeds: Load returns that record, later updates change it, and
  // Save writes it once there is room (logged both times).
  base::Result<void> Update(const std::function<base::Result<void>(Config&)>& change) const;

  // What waits in memory to be saved, for the user: "the pairing", "the
  // allowed folders", ...; empty when the file holds everything. Any thread.
  std::vector<std::string> Unsaved() const;
  // Writes what waits in memory, if anything does; the runner loop and the
  // supervisor call it on their cycles. Error: the write's (the disk is still
  // full). Any thread.
  base::Result<void> Save() const;

  // Allows a folder for tasks; name may be empty (the last path element is
  // used). Returns the folder as stored.
  base::Result<config::Folder> AddFolder(const std::string& path, const std::string& name) const;
  // Error "no folder named %q" when there is none.
  base::Result<void> RemoveFolder(const std::string& name) const;

  // Adds a printer, replacing one with the same serial. Returns it as stored.
  base::Result<config::Printer> AddPrinter(const std::string& name, const std::string& host, const std::string& serial,
                                           const std::string& accessCode, const std::string& model,
                                           const std::string& certPin) const;
  // Removes the printer with this name or serial; "no printer named %q".
  base::Result<void> RemovePrinter(const std::string& nameOrSerial) const;

  // Makes addr (checked by CheckServer) the current server: the current
  // pairing is set aside in Away and a pairing saved for addr is restored.
  // Returns the configuration as written.
  base::Result<Config> SwitchServer(const std::string& addr) const;

  // Takes the machine's instance lock (run.lock) without waiting. Error "a
  // runner is already running on this machine" when it is held elsewhere.
  // The returned function releases it (calling it again does nothing).
  base::Result<std::function<void()>> LockInstance() const;

  struct State;

 private:
  explicit Store(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void keepSecrets(const Config& cfg) const;
  base::Result<Config> loadFile() const;
  // Writes cfg (whose file held `before`) under the store's locks.
  base::Result<void> write(const Config& cfg, const Config& before) const;
  std::shared_ptr<State> s_;
};

// Checks a server address the user typed and returns it in standard form:
// https for any host, http only for localhost, 127.0.0.1 and [::1]. Errors
// "%q is not a web address" and "the server address must start with https://".
base::Result<std::string> CheckServer(const std::string& text);

// Whether the web address names this machine itself: its whole host is
// localhost, 127.0.0.1 or [::1] (any scheme, any port).
bool NamesThisMachine(std::string_view url);

}  // namespace ovrin::config
