#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/errtext.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"

namespace ovrin::config {

using base::Fail;
using base::Result;

#ifndef OVRIN_DEFAULT_SERVER
#error "OVRIN_DEFAULT_SERVER must be defined by the build"
#endif

std::string DefaultServer() { return OVRIN_DEFAULT_SERVER; }

std::optional<config::Folder> Config::FindFolder(std::string_view name) const {
  for (const auto& f : Folders) {
    if (f.Name == name) return f;
  }
  return std::nullopt;
}

std::optional<config::Printer> Config::FindPrinter(std::string_view serial) const {
  for (const auto& p : Printers) {
    if (p.Serial == serial) return p;
  }
  return std::nullopt;
}

Result<std::string> HomePath() {
  if (auto home = base::proc::Getenv("OVRIN_RUNNER_HOME"); !home.empty()) return home;
#ifdef __APPLE__
  auto user = base::fs::HomeDir();
  if (!user) return Fail("$HOME is not defined");
  return base::fs::Join(*user, "Library/Application Support/ovrin-runner");
#else
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and ignored.
  if (auto xdg = base::proc::Getenv("XDG_CONFIG_HOME"); !xdg.empty() && xdg[0] == '/') {
    return base::fs::Join(xdg, "ovrin-runner");
  }
  auto user = base::fs::HomeDir();
  if (!user) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return base::fs::Join(*user, ".config/ovrin-runner");
#endif
}

struct Store::State {
  std::string dir;
  std::mutex mu;  // serialises Update within the process; taken before config.lock
};

Result<Store> Store::Open() {
  auto home = HomePath();
  if (!home) return Fail(home.error());
  return OpenAt(*home);
}

Result<Store> Store::OpenAt(const std::string& home) {
  if (auto made = base::fs::MakeDirs(home, 0700); !made) return Fail(made.error());
  auto real = base::fs::RealPath(home);
  if (!real) return Fail(real.error());
  auto s = std::make_shared<State>();
  s->dir = *real;
  return Store(std::move(s));
}

const std::string& Store::Dir() const { return s_->dir; }

namespace {

// config.json is a few kilobytes; anything near this is not ours.
constexpr size_t kMaxFile = 16u << 20;

base::Error notReadable(const std::string& path, base::Error why) {
  return base::Wrap(std::move(why), path + " is not readable: ");
}

// The file's bytes; nothing when it does not exist.
Result<std::optional<std::string>> readConfigFile(const std::string& path) {
  auto data = base::fs::ReadFile(path, kMaxFile);
  if (data) return std::optional<std::string>(std::move(*data));
  const base::Error& err = data.error();
  if (base::Is(err, base::fs::NotExist())) return std::optional<std::string>();
  if (base::Is(err, base::fs::TooLarge())) {
    return Fail(notReadable(path, base::Error(fmt::format("the file is larger than {} bytes", kMaxFile))));
  }
  if (base::Is(err, base::fs::NotRegular())) return Fail(notReadable(path, base::Error("not a regular file")));
  return Fail(err);
}

// The configuration's secrets are kept out of every text from the moment
// they are read.
void keepSecrets(const Config& cfg) {
  base::errtext::KeepSecret(cfg.Token);
  for (const auto& p : cfg.Away) base::errtext::KeepSecret(p.Token);
  for (const auto& p : cfg.Printers) base::errtext::KeepSecret(p.AccessCode);
}

}  // namespace

Result<Config> Store::Load() const {
  const std::string path = base::fs::Join(s_->dir, "config.json");
  auto data = readConfigFile(path);
  if (!data) return Fail(data.error());
  if (!*data) return Config{};
  auto cfg = Decode(**data);
  if (!cfg) return Fail(notReadable(path, cfg.error()));
  keepSecrets(*cfg);
  return cfg;
}

Result<void> Store::Update(const std::function<Result<void>(Config&)>& change) const {
  std::lock_guard guard(s_->mu);
  auto lock = base::fs::FileLock::Open(base::fs::Join(s_->dir, "config.lock"));
  if (!lock) return Fail(lock.error());
  if (auto locked = lock->Lock(); !locked) return Fail(locked.error());
  auto cfg = Load();
  if (!cfg) return Fail(cfg.error());
  if (auto changed = change(*cfg); !changed) return Fail(changed.error());
  auto text = Encode(*cfg);
  if (!text) return Fail(text.error());
  return base::fs::WriteAtomic(base::fs::Join(s_->dir, "config.json"), *text, "config-", 0600);
  // The file lock is released when `lock` closes, before `guard` lets go of mu.
}

Result<std::function<void()>> Store::LockInstance() const {
  auto lock = base::fs::FileLock::Open(base::fs::Join(s_->dir, "run.lock"));
  if (!lock) return Fail(lock.error());
  auto got = lock->TryLock();
  if (!got) return Fail(got.error());
  if (!*got) return Fail("a runner is already running on this machine");
  struct Held {
    explicit Held(base::fs::FileLock l) : lock(std::move(l)) {}
    std::mutex mu;
    base::fs::FileLock lock;
  };
  auto held = std::make_shared<Held>(std::move(*lock));
  return std::function<void()>([held] {
    std::lock_guard l(held->mu);
    held->lock.Close();
  });
}

}  // namespace ovrin::config
