// Saving and loading the service's state, so that a pairing and the tasks
// survive a restart. Tokens are kept only as digests: a stolen state file
// pairs nobody. Tasks not yet claimed get fresh task tokens on loading (theirs
// were never handed out); pictures keep their captions and sizes, not bytes.
#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "tools/devservice/impl.h"
#include "tools/devservice/wire.h"

namespace ovrin::devservice {

namespace {

// load refuses any other number. A file without the field reads as 0 and so is refused too.
constexpr int kFormat = 1;

// A missing key and an explicit null both give the fallback, while a value of the wrong type
// throws. T is deduced from the fallback, so string fields name std::string (a bare "" would
// deduce a pointer) and 64-bit fields pass int64_t(0).
template <class T>
T get(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->get<T>();
}

}  // namespace

// The caller holds the service's mu. This only builds the text in memory; save writes it out under
// a lock of its own, so the disk write does not need mu.
std::string Service::Impl::snapshotLocked() const {
  json machinesJ = json::array();
  for (auto& [id, m] : machines) {
    json devicesJ = json::array();
    for (auto& d : m.devices) devicesJ.push_back(wire::EncodeDevice(d));
    machinesJ.push_back({{"id", m.id},
                         {"digest", m.digest},
                         {"name", m.name},
                         {"platform", m.platform},
                         {"revoked", m.revoked},
                         {"description", m.description ? wire::EncodeMachine(*m.description) : json(nullptr)},
                         {"describes", m.describes},
                         {"devices", devicesJ},
                         {"device_reports", m.deviceReports}});
  }
  json tasksJ = json::array();
  for (auto& [id, t] : tasks) {
    // A copy, so that clearing the token here leaves the live record's token in place for the
    // claim still to come.
    api::Task task = t.rec.task;
    task.Token.clear();
    json events = json::array();
    for (auto& e : t.rec.events) events.push_back(wire::EncodeEvent(e));
    tasksJ.push_back({{"task", wire::EncodeTask(task)},
                      {"token_digest", t.rec.claimed ? t.tokenDigest : ""},
                      {"machine", t.machine},
                      {"claimed", t.rec.claimed},
                      {"stop", t.rec.stop},
                      {"events", events},
                      {"next_sequence", t.nextSequence},
                      {"refused", t.refused},
                      {"sessions", t.rec.sessions},
                      {"progress_calls", t.rec.progressCalls},
                      {"outcome", t.rec.outcome ? wire::EncodeOutcome(*t.rec.outcome) : json(nullptr)},
                      {"finish_calls", t.rec.finishCalls},
                      {"pictures", t.rec.pictures},
                      {"repositories", t.rec.repositories}});
  }
  json picturesJ = json::array();
  for (auto& [id, p] : pictures)
    picturesJ.push_back({{"id", p.pic.id}, {"task", p.pic.task}, {"caption", p.pic.caption}, {"size", p.size}});
  json approvalsJ = json::array();
  for (auto& [id, a] : approvals)
    approvalsJ.push_back(
        {{"id", a.id}, {"task", a.task}, {"key", a.key}, {"tool", a.tool}, {"input", a.input}, {"status", a.status}});
  // The next ids are saved along with the entries, so that a restarted service goes on counting
  // and does not give an old id to something new.
  json state = {
      {"format", kFormat},
      {"next", {{"machine", nextMachine}, {"task", nextTask}, {"picture", nextPicture}, {"approval", nextApproval}}},
      {"machines", machinesJ},
      {"tasks", tasksJ},
      {"pictures", picturesJ},
      {"approvals", approvalsJ},
      {"github_mints", githubMints}};
  return Dump(state) + "\n";
}

// Snapshots can arrive out of order, and the generation decides which one stays. If 5 was written
// and 4 comes late, 4 is dropped; a second 5 is dropped as well. saveMu covers both the check and
// the write, so two calls cannot interleave.
void Service::Impl::save(const std::string& snapshot, uint64_t gen) {
  base::MutexLock l(saveMu);
  if (gen <= savedGeneration) return;  // a newer snapshot is on disk already
  // Mode 0600 lets only the file's owner read it.
  auto r = base::fs::WriteAtomic(opt.stateFile, snapshot, ".devservice-", 0600);
  if (!r) {
    base::Logf("devservice: the state could not be saved: {}", r.error().Text());
    return;
  }
  // Moved on only after a successful write. If 5 fails while this is 4, it stays 4, and 5 or
  // anything later can still be written.
  savedGeneration = gen;
}

// A missing file is a first start and succeeds with empty state. Keys read with at() are required
// and throw when absent; those read with get() have defaults. Entries enter the maps as they are
// read, so an error return can leave part of the state loaded.
base::Result<void> Service::Impl::load() {
  if (!base::fs::Exists(opt.stateFile)) return base::Ok();
  // The size limit is 256 MiB (256 times 2^20 bytes).
  auto text = base::fs::ReadFile(opt.stateFile, 256u << 20);
  if (!text) return base::Fail(text.error());
  auto bad = [&](const std::string& why) {
    return base::Fail(fmt::format("the state file {} is not usable: {}", opt.stateFile, why));
  };
  // With exceptions off, text that does not parse gives a discarded value, which is not an object
  // and so fails the next check.
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object() || get(j, "format", 0) != kFormat) return bad("not a state file of this format");
  base::MutexLock l(mu);
  try {
    const json& next = j.at("next");
    nextMachine = next.at("machine").get<int64_t>();
    nextTask = next.at("task").get<int64_t>();
    nextPicture = next.at("picture").get<int64_t>();
    nextApproval = next.at("approval").get<int64_t>();
    githubMints = get(j, "github_mints", 0);
    for (const json& mj : j.at("machines")) {
      MachineEntry m;
      m.id = mj.at("id").get<int64_t>();
      m.digest = mj.at("digest").get<std::string>();
      m.name = get<std::string>(mj, "name", "");
      m.platform = get<std::string>(mj, "platform", "");
      m.revoked = get(mj, "revoked", false);
      // The contains check has to come first: on a const json, operator[] with an absent key is
      // undefined behaviour.
      if (mj.contains("description") && !mj["description"].is_null()) {
        auto d = wire::DecodeMachine(mj["description"]);
        if (!d) return bad(d.error().Text());
        m.description = *d;
      }
      m.describes = get(mj, "describes", 0);
      for (const json& dj : mj.at("devices")) {
        auto d = wire::DecodeDevice(dj);
        if (!d) return bad(d.error().Text());
        m.devices.push_back(*d);
      }
      m.deviceReports = get(mj, "device_reports", 0);
      // The digest index is not in the file and is rebuilt here, before m is moved into the map.
      machineByDigest[m.digest] = m.id;
      machines.emplace(m.id, std::move(m));
    }
    // Tasks come after machines because an unclaimed task is put on its machine's queue below,
    // which needs the machine's entry to exist.
    for (const json& tj : j.at("tasks")) {
      auto task = wire::DecodeTask(tj.at("task"));
      if (!task) return bad(task.error().Text());
      TaskEntry t;
      t.machine = tj.at("machine").get<int64_t>();
      t.rec.claimed = get(tj, "claimed", false);
      t.rec.stop = get(tj, "stop", false);
      t.rec.task = *task;
      if (t.rec.claimed) {
        // The runner already holds this token, so its digest must be in the file; without it the
        // load fails.
        t.tokenDigest = tj.at("token_digest").get<std::string>();
      } else {
        t.rec.task.Token = NewToken("ovt_");
        t.tokenDigest = Digest(t.rec.task.Token);
      }
      for (const json& ej : tj.at("events")) {
        auto e = wire::DecodeEvent(ej);
        if (!e) return bad(e.error().Text());
        // Maps a sequence number to the event's index, so it must run before the push. Events 7
        // and 9 give 7 -> 0 and 9 -> 1.
        t.bySeq[e->Sequence] = t.rec.events.size();
        t.rec.events.push_back(*e);
      }
      t.nextSequence = get(tj, "next_sequence", int64_t(0));
      t.refused = get(tj, "refused", std::set<int64_t>{});
      // No contact time is saved, so the restart itself counts as the last contact.
      t.lastContact = base::Clock::now();
      t.rec.sessions = get(tj, "sessions", std::vector<std::string>{});
      t.rec.progressCalls = get(tj, "progress_calls", 0);
      if (tj.contains("outcome") && !tj["outcome"].is_null()) {
        auto o = wire::DecodeOutcome(tj["outcome"]);
        if (!o) return bad(o.error().Text());
        t.rec.outcome = *o;
      }
      t.rec.finishCalls = get(tj, "finish_calls", 0);
      t.rec.pictures = get(tj, "pictures", std::vector<int64_t>{});
      t.rec.repositories = get(tj, "repositories", std::vector<std::string>{});
      taskByDigest[t.tokenDigest] = t.rec.task.ID;
      auto m = machines.find(t.machine);
      // Queues are not saved either: each unclaimed task goes back on its machine's queue, in the
      // order of the file. One whose machine is unknown is kept but not queued.
      if (!t.rec.claimed && m != machines.end()) m->second.queue.push_back(t.rec.task.ID);
      // Copied out first, because t is moved from in the next call.
      int64_t id = t.rec.task.ID;
      tasks.emplace(id, std::move(t));
    }
    for (const json& pj : j.at("pictures")) {
      PictureEntry p;
      p.pic.id = pj.at("id").get<int64_t>();
      p.pic.task = pj.at("task").get<int64_t>();
      p.pic.caption = get<std::string>(pj, "caption", "");
      // The size comes from the file, as there are no bytes to measure after a restart.
      p.size = get(pj, "size", size_t(0));
      pictures.emplace(p.pic.id, std::move(p));
    }
    for (const json& aj : j.at("approvals")) {
      ApprovalRecord a;
      a.id = aj.at("id").get<int64_t>();
      a.task = aj.at("task").get<int64_t>();
      a.key = get<std::string>(aj, "key", "");
      a.tool = get<std::string>(aj, "tool", "");
      a.input = get<std::string>(aj, "input", "");
      a.status = get<std::string>(aj, "status", "pending");
      approvals.emplace(a.id, std::move(a));
    }
  } catch (const json::exception& e) {
    // A missing required key or a value of the wrong type, at whatever depth, ends here as an
    // ordinary error.
    return bad(e.what());
  }
  return base::Ok();
}

}  // namespace ovrin::devservice
