// The store's named changes: folders, printers and server switches. Each is
// one Update, so it sees and changes the file as it is at that moment.

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/base/errtext.h"
#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace ovrin::config {

using base::Fail;
using base::Ok;
using base::Result;

namespace {

constexpr size_t kMaxName = 70;  // code points

// True when parent is child or one of its ancestors (lexically).
bool contains(const std::string& parent, const std::string& child) {
  // A relative path that begins by going up leads out of parent. The slash in "../" matters: an
  // entry whose name merely starts with two dots still counts as inside.
  auto rel = base::fs::Rel(parent, child);
  if (!rel) return false;
  return *rel != ".." && !base::StartsWith(*rel, "../");
}

// name, or "name (2)", "name (3)", ... whichever is not taken yet.
template <class Taken>
std::string freeName(const std::string& name, Taken taken) {
  // Numbering starts at 2, as the plain name counts as the first. taken must refuse some candidate
  // in the end, or the loop never stops.
  if (!taken(name)) return name;
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({})", name, n);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace

Result<config::Folder> Store::AddFolder(const std::string& path, const std::string& name) const {
  auto resolved = base::fs::RealPath(base::fs::Absolute(path));
  if (!resolved) return Fail(resolved.error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return Fail(base::fs::PathError("stat", *resolved, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a folder", *resolved));
  if (auto home = base::fs::HomeDir()) {
    std::string userHome = base::fs::RealPath(*home).value_or(*home);
    if (contains(*resolved, userHome)) {
      return Fail(fmt::format("{} holds your whole home folder; choose a project inside it", *resolved));
    }
  }
  if (contains(*resolved, Dir()) || contains(Dir(), *resolved)) {
    return Fail("that folder holds the runner's own files");
  }

  config::Folder added;
  auto done = Update([&](Config& cfg) -> Result<void> {
    for (const auto& f : cfg.Folders) {
      if (f.Path == *resolved)
        return Fail(fmt::format("{} is already allowed, as {}", *resolved, base::errtext::Quote(f.Name)));
    }
    std::string chosen(base::TrimSpace(name));
    if (chosen.empty()) chosen = base::fs::Base(*resolved);
    chosen = base::CutRunes(chosen, kMaxName);
    chosen = freeName(chosen, [&](const std::string& n) { return cfg.FindFolder(n).has_value(); });
    added = config::Folder{chosen, *resolved};
    cfg.Folders.push_back(added);
    return Ok();
  });
  if (!done) return Fail(done.error());
  return added;
}

Result<void> Store::RemoveFolder(const std::string& name) const {
  return Update([&](Config& cfg) -> Result<void> {
    for (auto it = cfg.Folders.begin(); it != cfg.Folders.end(); ++it) {
      if (it->Name == name) {
        // erase invalidates the iterator, so the callback returns at once.
        cfg.Folders.erase(it);
        return Ok();
      }
    }
    return Fail(fmt::format("no folder named {}", base::errtext::Quote(name)));
  });
}

Result<config::Printer> Store::AddPrinter(const std::string& name, const std::string& host, const std::string& serial,
                                          const std::string& accessCode, const std::string& model,
                                          const std::string& certPin) const {
  base::errtext::KeepSecret(accessCode);
  config::Printer added;
  auto done = Update([&](Config& cfg) -> Result<void> {
    // The serial identifies a printer: adding it again replaces the old entry. Erasing comes
    // before the name search, so the printer can keep its name instead of becoming "Printer (2)".
    std::erase_if(cfg.Printers, [&](const config::Printer& p) { return p.Serial == serial; });
    std::string chosen(base::TrimSpace(name));
    if (chosen.empty()) chosen = "Printer";
    chosen = base::CutRunes(chosen, kMaxName);
    chosen = freeName(chosen, [&](const std::string& n) {
      for (const auto& p : cfg.Printers) {
        if (p.Name == n) return true;
      }
      return false;
    });
    added = config::Printer{chosen, host, serial, accessCode, model, certPin};
    cfg.Printers.push_back(added);
    return Ok();
  });
  if (!done) return Fail(done.error());
  return added;
}

Result<void> Store::RemovePrinter(const std::string& nameOrSerial) const {
  return Update([&](Config& cfg) -> Result<void> {
    for (auto it = cfg.Printers.begin(); it != cfg.Printers.end(); ++it) {
      // Removes only the first entry in list order that matches by name or by serial.
      if (it->Name == nameOrSerial || it->Serial == nameOrSerial) {
        cfg.Printers.erase(it);
        return Ok();
      }
    }
    return Fail(fmt::format("no printer named {}", base::errtext::Quote(nameOrSerial)));
  });
}

Result<Config> Store::SwitchServer(const std::string& addr) const {
  Config written;
  auto done = Update([&](Config& cfg) -> Result<void> {
    // For the server already in use nothing is changed, and the current settings are returned.
    if (addr != cfg.Server) {
      // Stays like this when no pairing is saved for addr: the new server starts with empty token,
      // name and account.
      Pairing next{addr, "", "", ""};
      std::vector<Pairing> kept;
      // Sorts the saved pairings: the one for addr becomes active and others are kept. An old
      // entry for the current server is dropped, so the one added below can't be a duplicate.
      // Example: on A with B and C saved, switching to B leaves C and A saved.
      for (auto& p : cfg.Away) {
        if (p.Server == addr) {
          next = std::move(p);  // the last saved pairing for addr wins
        } else if (p.Server != cfg.Server) {
          kept.push_back(std::move(p));
        }
      }
      // Must come before the assignments below, which overwrite the fields saved here. A server
      // without a pairing is not saved.
      if (cfg.Paired()) kept.push_back(Pairing{cfg.Server, cfg.Token, cfg.Name, cfg.Account});
      cfg.Away = std::move(kept);
      cfg.Server = std::move(next.Server);
      cfg.Token = std::move(next.Token);
      cfg.Name = std::move(next.Name);
      cfg.Account = std::move(next.Account);
    }
    written = cfg;
    return Ok();
  });
  if (!done) return Fail(done.error());
  return written;
}

}  // namespace ovrin::config
