#include "internal/runner/outbox.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/errtext.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace ovrin::runner {

namespace fs = base::fs;
using json = api::json;

namespace {

constexpr int kVersion = 1;
constexpr std::string_view kEnding = ".json";
constexpr std::string_view kTemporary = ".tmp";
constexpr std::string_view kPrefix = "entry-";

std::string encode(const outbox::entry& e) {
  json j = json::object();
  j["version"] = kVersion;
  j["server"] = e.server;
  j["task"] = e.task;
  j["worktree"] = e.worktree;
  j["cut"] = e.cut;
  j["outcome"] = e.outcome;
  // Texts from agents were made valid UTF-8 when they were clipped; replace
  // anything else rather than fail to keep the outcome.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An entry from a file's text; an error says where and what kind of fault,
// never the text.
base::Result<outbox::entry> decode(const std::string& text) {
  try {
    json j = json::parse(text);
    if (!j.is_object()) return base::Fail("not an object");
    if (j.value("version", 0) != kVersion) return base::Fail("an unknown version");
    outbox::entry e;
    e.server = j.at("server").get<std::string>();
    e.task = j.at("task").get<int64_t>();
    e.worktree = j.at("worktree").get<std::string>();
    e.cut = j.at("cut").get<bool>();
    from_json(j.at("outcome"), e.outcome);
    if (e.task <= 0 || e.server.empty() || e.outcome.Status.empty()) return base::Fail("an entry without its task");
    return e;
  } catch (const std::exception& ex) {
    return base::Fail(base::errtext::JSON(ex));
  }
}

// A name that sorts by the time it was made: nanoseconds since the epoch,
// then a count against two entries in one tick.
std::string newName(int64_t task) {
  static std::atomic<uint64_t> count{0};
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}{:020}-{:06}-{}{}", kPrefix, now.count(), count++ % 1000000, task, kEnding);
}

}  // namespace

struct outbox::memory {
  mutable base::Mutex mu;
  std::map<std::string, entry> held OVRIN_GUARDED_BY(mu);  // by file name, so oldest first
};

outbox::outbox(std::string home) : dir_(fs::Join(home, "outbox")), mem_(std::make_shared<memory>()) {}

void outbox::name(entry& e) const { e.file = fs::Join(dir_, newName(e.task)); }

namespace {

base::Result<void> writeEntry(const std::string& dir, const outbox::entry& e) {
  if (auto made = fs::MakeDirs(dir, 0700); !made) return made;
  // The temporary file is named for its entry so that list() knows it.
  return fs::WriteAtomic(e.file, encode(e), std::string(fs::Base(e.file)) + ".", 0600);
}

}  // namespace

base::Result<void> outbox::put(entry& e) const {
  if (e.file.empty()) name(e);
  return replace(e);
}

base::Result<void> outbox::replace(const entry& e) const {
  {
    base::MutexLock l(mem_->mu);
    if (auto it = mem_->held.find(e.file); it != mem_->held.end()) {
      it->second = e;
      return base::Ok();
    }
  }
  auto wrote = writeEntry(dir_, e);
  if (wrote || !base::Is(wrote.error(), fs::NoSpace())) return wrote;
  // Nothing is lost for want of room: it waits in memory, is sent from
  // there, and is written when there is room again.
  {
    base::MutexLock l(mem_->mu);
    mem_->held[e.file] = e;
  }
  base::Logf("the disk is full: the result of task {} waits in memory to be saved ({})", e.task, wrote.error().Text());
  return base::Ok();
}

void outbox::remove(const entry& e) const {
  if (e.file.empty()) return;
  ::unlink(e.file.c_str());
  base::MutexLock l(mem_->mu);
  mem_->held.erase(e.file);
}

bool outbox::has(const entry& e) const {
  {
    base::MutexLock l(mem_->mu);
    if (mem_->held.count(e.file)) return true;
  }
  return fs::Exists(e.file);
}

bool outbox::any() const {
  if (held() > 0) return true;
  auto names = fs::Names(dir_);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.starts_with(kPrefix) && n.ends_with(kEnding); });
}

size_t outbox::held() const {
  base::MutexLock l(mem_->mu);
  return mem_->held.size();
}

std::vector<int64_t> outbox::heldTasks() const {
  base::MutexLock l(mem_->mu);
  std::vector<int64_t> out;
  for (auto& [_, e] : mem_->held) out.push_back(e.task);
  return out;
}

size_t outbox::save() const {
  std::vector<entry> waiting;
  {
    base::MutexLock l(mem_->mu);
    for (auto& [_, e] : mem_->held) waiting.push_back(e);
  }
  for (auto& e : waiting) {
    if (!writeEntry(dir_, e)) break;  // still no room
    base::MutexLock l(mem_->mu);
    // A delivery may have changed or removed it meanwhile: what is held now wins.
    auto it = mem_->held.find(e.file);
    if (it == mem_->held.end()) {
      ::unlink(e.file.c_str());
    } else if (it->second.outcome == e.outcome && it->second.cut == e.cut) {
      mem_->held.erase(it);
      base::Logf("task {}: the result is saved again", e.task);
    }
  }
  return held();
}

void outbox::sweep() const {
  // A write that never reached its rename: the runner was killed while
  // writing, and the entry it wrote is either complete under its own name or
  // was never made.
  for (auto& name : fs::Names(dir_)) {
    if (name.starts_with(kPrefix) && name.ends_with(kTemporary)) ::unlink(fs::Join(dir_, name).c_str());
  }
}

std::vector<outbox::entry> outbox::list() const {
  std::vector<entry> out;
  for (auto& name : fs::Names(dir_)) {
    if (!name.starts_with(kPrefix) || !name.ends_with(kEnding)) continue;
    std::string path = fs::Join(dir_, name);
    auto text = fs::ReadFile(path, kMaxEntry);
    base::Result<entry> e = text ? decode(*text) : base::Result<entry>(base::Fail(text.error()));
    if (!e) {
      std::string aside = path + ".damaged";
      ::rename(path.c_str(), aside.c_str());
      base::Logf("an undelivered result could not be read and was set aside as {}: {}", aside, e.error().Text());
      continue;
    }
    e->file = path;
    out.push_back(std::move(*e));
  }
  {
    base::MutexLock l(mem_->mu);
    for (auto& kept : mem_->held) {
      const entry& e = kept.second;
      if (std::none_of(out.begin(), out.end(), [&e](const entry& x) { return x.file == e.file; })) out.push_back(e);
    }
  }
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.file < b.file; });
  return out;
}

}  // namespace ovrin::runner
