#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/errtext.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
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
  // Serialises Update and Save within the process (it guards the file, not
  // a member); taken before config.lock and before unsavedMu.
  base::Mutex mu;
  base::Mutex heldMu;
  std::vector<base::errtext::Hold> held OVRIN_GUARDED_BY(heldMu);  // the secrets of the configuration last read
  // A configuration that could not be written for want of room, and what
  // the file holds meanwhile.
  base::Mutex unsavedMu;
  std::optional<Config> unsaved OVRIN_GUARDED_BY(unsavedMu);
  Config written OVRIN_GUARDED_BY(unsavedMu);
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

}  // namespace

// The configuration's secrets are kept out of every text from the moment
// they are read, and held while they are the configuration's.
void Store::keepSecrets(const Config& cfg) const {
  std::vector<base::errtext::Hold> held;
  held.emplace_back(cfg.Token);
  for (const auto& p : cfg.Away) held.emplace_back(p.Token);
  for (const auto& p : cfg.Printers) held.emplace_back(p.AccessCode);
  base::MutexLock l(s_->heldMu);
  s_->held.swap(held);
}

Result<Config> Store::loadFile() const {
  const std::string path = base::fs::Join(s_->dir, "config.json");
  auto data = readConfigFile(path);
  if (!data) return Fail(data.error());
  if (!*data) return Config{};
  auto cfg = Decode(**data);
  if (!cfg) return Fail(notReadable(path, cfg.error()));
  return cfg;
}

Result<Config> Store::Load() const {
  std::optional<Config> kept;
  {
    base::MutexLock l(s_->unsavedMu);
    kept = s_->unsaved;
  }
  auto cfg = kept ? Result<Config>(std::move(*kept)) : loadFile();
  if (cfg) keepSecrets(*cfg);
  return cfg;
}

namespace {

// The parts of the configuration that differ, as the user knows them.
std::vector<std::string> differences(const Config& a, const Config& b) {
  std::vector<std::string> out;
  if (a.Server != b.Server || a.Token != b.Token || a.Name != b.Name || a.Account != b.Account) {
    out.emplace_back("the pairing");
  }
  if (a.Away != b.Away) out.emplace_back("the pairings set aside");
  if (a.Folders != b.Folders) out.emplace_back("the allowed folders");
  if (a.Terminals != b.Terminals) out.emplace_back("the terminals setting");
  if (a.Printers != b.Printers) out.emplace_back("the printers");
  return out;
}

// "the pairing waits", "the pairing and the printers wait" (with "waits"
// and "wait" for verb).
std::string listed(const std::vector<std::string>& what, const char* one, const char* more) {
  if (what.empty()) return std::string("the settings ") + more;
  std::string list = what.front();
  for (size_t i = 1; i < what.size(); ++i) list += (i + 1 == what.size() ? " and " : ", ") + what[i];
  return list + " " + (what.size() == 1 ? one : more);
}
std::string waiting(const std::vector<std::string>& what) { return listed(what, "waits", "wait"); }

}  // namespace

std::vector<std::string> Store::Unsaved() const {
  base::MutexLock l(s_->unsavedMu);
  if (!s_->unsaved) return {};
  auto what = differences(s_->written, *s_->unsaved);
  if (what.empty()) what.emplace_back("the settings");
  return what;
}

Result<void> Store::write(const Config& cfg, const Config& before) const {
  auto text = Encode(cfg);
  if (!text) return Fail(text.error());
  auto wrote = base::fs::WriteAtomic(base::fs::Join(s_->dir, "config.json"), *text, "config-", 0600);
  base::MutexLock l(s_->unsavedMu);
  if (wrote) {
    if (s_->unsaved) {
      base::Logf("there is room on the disk again: {} saved", listed(differences(s_->written, cfg), "is", "are"));
    }
    s_->unsaved.reset();
    return base::Ok();
  }
  if (!base::Is(wrote.error(), base::fs::NoSpace())) return wrote;
  // Nothing of it is lost: the runner goes on with it, and it is written
  // when there is room again.
  bool first = !s_->unsaved;
  if (first) s_->written = before;
  bool news = first || differences(*s_->unsaved, cfg).size() > 0;
  s_->unsaved = cfg;
  if (news) {
    auto what = differences(s_->written, cfg);
    base::Logf("the disk is full: {} to be saved ({})", waiting(what), wrote.error().Text());
  }
  return base::Ok();
}

Result<void> Store::Update(const std::function<Result<void>(Config&)>& change) const {
  base::MutexLock guard(s_->mu);
  auto lock = base::fs::FileLock::Open(base::fs::Join(s_->dir, "config.lock"));
  if (!lock) return Fail(lock.error());
  if (auto locked = lock->Lock(); !locked) return Fail(locked.error());
  auto cfg = Load();
  if (!cfg) return Fail(cfg.error());
  Config before = *cfg;
  if (auto changed = change(*cfg); !changed) return Fail(changed.error());
  return write(*cfg, before);
  // The file lock is released when `lock` closes, before `guard` lets go of mu.
}

Result<void> Store::Save() const {
  base::MutexLock guard(s_->mu);
  std::optional<Config> kept;
  {
    base::MutexLock l(s_->unsavedMu);
    kept = s_->unsaved;
  }
  if (!kept) return base::Ok();
  auto lock = base::fs::FileLock::Open(base::fs::Join(s_->dir, "config.lock"));
  if (!lock) return Fail(lock.error());
  if (auto locked = lock->Lock(); !locked) return Fail(locked.error());
  if (auto r = write(*kept, *kept); !r) return r;
  base::MutexLock l(s_->unsavedMu);
  if (s_->unsaved) {
    return Fail("the disk is still full: " + waiting(differences(s_->written, *s_->unsaved)) + " to be saved");
  }
  return base::Ok();
}

Result<std::function<void()>> Store::LockInstance() const {
  auto lock = base::fs::FileLock::Open(base::fs::Join(s_->dir, "run.lock"));
  if (!lock) return Fail(lock.error());
  auto got = lock->TryLock();
  if (!got) return Fail(got.error());
  if (!*got) return Fail("a runner is already running on this machine");
  struct Held {
    explicit Held(base::fs::FileLock l) : lock(std::move(l)) {}
    base::Mutex mu;
    base::fs::FileLock lock OVRIN_GUARDED_BY(mu);
  };
  auto held = std::make_shared<Held>(std::move(*lock));
  return std::function<void()>([held] {
    base::MutexLock l(held->mu);
    held->lock.Close();
  });
}

}  // namespace ovrin::config
