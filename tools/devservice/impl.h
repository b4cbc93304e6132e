// The development service's shared state, seen by the request handlers, the
// control API, the pages, persistence and the network layer. Everything below
// `mu` is guarded by it; handlers run with it held and never call out.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "tools/devservice/devservice.h"

namespace re2 {
class RE2;
}

namespace ovrin::devservice {

using json = nlohmann::ordered_json;

// The API's path prefix.
inline constexpr std::string_view kPrefix = "/api/v1/runner";
// Pictures larger than this are refused (413); the runner never sends them.
inline constexpr size_t kMaxPicture = 10u << 20;
// Pictures a task may upload at most.
inline constexpr int kMaxPictures = 40;
// Events in one progress batch at most.
inline constexpr size_t kMaxBatch = 20;
// Tasks one machine works on at once at most.
inline constexpr int kMaxTasksInProgress = 3;
// Requests kept in the log at most (the oldest go first).
inline constexpr size_t kRequestLogLimit = 10000;
// Bytes of a request's body kept in the log.
inline constexpr size_t kLoggedBody = 1u << 20;

// A request as the handlers see it.
struct Incoming {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool loopback = true;  // the peer's address is a loopback address
  std::string Header(std::string_view name) const;
};

// What a handler answers.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// JSON text; invalid UTF-8 in texts is replaced rather than thrown on.
std::string Dump(const json& j);
// {"message": text} with the status.
Answer Message(int status, std::string_view text);
// {"data": data} with 200.
Answer Data(json data);
// 204, no body.
Answer NoContent();

struct MachineEntry {
  int64_t id = 0;
  std::string digest;  // hex SHA-256 of the runner token
  std::string token;   // the token itself; "" after a reload
  std::string name, platform;
  bool revoked = false;
  std::optional<api::Machine> description;
  int describes = 0;
  std::vector<api::Device> devices;
  int deviceReports = 0;
  std::deque<int64_t> queue;                             // tasks not yet claimed, oldest first
  base::Clock::time_point lastSeen{};                    // the last request with its token (not saved)
  std::chrono::system_clock::time_point lastSeenWall{};  // the same, for showing
  base::Clock::time_point lastClaim{};                   // the last claim (not saved)
};

struct PairingEntry {
  enum State { Waiting, Confirmed, Declined };
  std::string device_code, user_code, name, platform;
  base::Clock::time_point expires;
  State state = Waiting;
  int64_t machine = 0;  // once confirmed
};

struct TaskEntry {
  TaskRecord rec;
  int64_t machine = 0;
  std::string tokenDigest;
  int64_t nextSequence = 0;         // the sequence the next batch must start at (or repeat below)
  std::map<int64_t, size_t> bySeq;  // sequence -> index into rec.events
  // Numbers at or above nextSequence that came in refused batches: the
  // runner drops such a batch, so a later batch may skip them; or it sends
  // them again, put right. Either way nextSequence stays until one is accepted.
  std::set<int64_t> refused;
  base::Clock::time_point lastContact{};  // the last request about the task (claim, progress, ...)
  // When it was claimed and when its outcome came, for the pages (not saved).
  std::chrono::system_clock::time_point claimedAt{}, ended_at{};
};

struct PictureEntry {
  Picture pic;
  size_t size = 0;
};

struct FaultEntry {
  Fault fault;
  std::shared_ptr<re2::RE2> re;
};

class Net;
class Relay;

struct Service::Impl {
  explicit Impl(Options o);
  ~Impl();

  Options opt;

  mutable base::Mutex mu;
  mutable base::CondVar changed;
  uint64_t generation OVRIN_GUARDED_BY(mu) = 0;
  bool dirty OVRIN_GUARDED_BY(mu) = false;  // persistent state changed since the last snapshot
  // Counts the changes of persistent state (machines, tasks, questions), so
  // that a page asks "anything new since version N?" at little cost.
  uint64_t version OVRIN_GUARDED_BY(mu) = 0;

  std::string url OVRIN_GUARDED_BY(mu);
  std::string key OVRIN_GUARDED_BY(mu);     // this start's key (Key())
  std::string cookie OVRIN_GUARDED_BY(mu);  // the name of the cookie that keeps it: one per port
  int64_t nextMachine OVRIN_GUARDED_BY(mu) = 1;
  int64_t nextTask OVRIN_GUARDED_BY(mu) = 1;
  int64_t nextPicture OVRIN_GUARDED_BY(mu) = 1;
  int64_t nextApproval OVRIN_GUARDED_BY(mu) = 1;
  std::map<int64_t, MachineEntry> machines OVRIN_GUARDED_BY(mu);
  std::unordered_map<std::string, int64_t> machineByDigest OVRIN_GUARDED_BY(mu);
  std::vector<PairingEntry> pairings OVRIN_GUARDED_BY(mu);
  std::map<int64_t, TaskEntry> tasks OVRIN_GUARDED_BY(mu);
  std::unordered_map<std::string, int64_t> taskByDigest OVRIN_GUARDED_BY(mu);
  std::map<int64_t, PictureEntry> pictures OVRIN_GUARDED_BY(mu);
  std::map<int64_t, ApprovalRecord> approvals OVRIN_GUARDED_BY(mu);
  std::vector<std::string> violations OVRIN_GUARDED_BY(mu);
  std::deque<Request> requests OVRIN_GUARDED_BY(mu);
  std::vector<FaultEntry> faults OVRIN_GUARDED_BY(mu);
  std::string githubToken OVRIN_GUARDED_BY(mu);
  std::chrono::seconds githubTtl OVRIN_GUARDED_BY(mu);
  int githubMints OVRIN_GUARDED_BY(mu) = 0;

  // Orders the writes of the state file: a snapshot older than the one
  // written last is not written.
  base::Mutex saveMu;
  uint64_t savedGeneration OVRIN_GUARDED_BY(saveMu) = 0;

  std::unique_ptr<Net> net;
  // The terminal relay (relay.h): its own lock, taken after mu when both are.
  std::unique_ptr<Relay> relay;

  // Runs fn with mu held, then announces the change and saves the state when
  // fn marked it dirty. Returns what fn returns. fn is a lambda marked
  // OVRIN_REQUIRES(mu), so that what it touches is checked:
  //   Mutate([&]() OVRIN_REQUIRES(mu) { violations.clear(); });
  template <class F>
  auto Mutate(F&& fn) OVRIN_EXCLUDES(mu) {
    std::optional<std::string> snapshot;
    uint64_t gen = 0;
    auto finish = [&]() OVRIN_REQUIRES(mu) {
      ++generation;
      gen = generation;
      if (dirty) ++version;
      if (dirty && !opt.stateFile.empty()) snapshot = snapshotLocked();
      dirty = false;
    };
    if constexpr (std::is_void_v<decltype(fn())>) {
      {
        base::MutexLock l(mu);
        runLocked(fn);
        finish();
      }
      changed.NotifyAll();
      if (snapshot) save(*snapshot, gen);
    } else {
      std::optional<decltype(fn())> r;
      {
        base::MutexLock l(mu);
        r.emplace(runLocked(fn));
        finish();
      }
      changed.NotifyAll();
      if (snapshot) save(*snapshot, gen);
      return std::move(*r);
    }
  }

  // Runs Mutate's fn. Unchecked here: fn is marked as needing mu under the
  // name its caller has for it (impl_->mu, s_.mu), which the analysis cannot
  // tell is this mu. What fn itself touches is checked.
  template <class F>
  decltype(auto) runLocked(F& fn) OVRIN_REQUIRES(mu) OVRIN_NO_THREAD_SAFETY_ANALYSIS {
    return fn();
  }

  // Handles one request: runner API, control API or pages; with mu held.
  Answer handleLocked(const Incoming& in) OVRIN_REQUIRES(mu);
  // Runner API (path after the prefix), with mu held.
  Answer runnerLocked(const Incoming& in, std::string_view sub) OVRIN_REQUIRES(mu);
  // Control API (path after "/_control"), with mu held.
  Answer controlLocked(const Incoming& in, std::string_view sub) OVRIN_REQUIRES(mu);
  // Browser pages, with mu held.
  Answer pageLocked(const Incoming& in) OVRIN_REQUIRES(mu);
  // The key check of the pages and the control API: nothing when the
  // request may go on, else the answer (403, or the redirect that stores a
  // key brought in the address).
  std::optional<Answer> keyLocked(const Incoming& in) OVRIN_REQUIRES(mu);

  // Records a violation: "METHOD path: text".
  void violateLocked(const Incoming& in, std::string_view text) OVRIN_REQUIRES(mu);
  // Appends to the request log.
  void logRequestLocked(const Incoming& in, int status) OVRIN_REQUIRES(mu);
  // Takes the first matching fault (counting it), or nothing.
  std::optional<Fault> takeFaultLocked(const Incoming& in) OVRIN_REQUIRES(mu);
  // An injected 422 answered a progress batch: the runner drops that batch,
  // so the numbering may continue after it.
  void noteRefusedProgressLocked(const Incoming& in) OVRIN_REQUIRES(mu);

  // Shared operations of the runner API, the control API and Service.
  int64_t addMachineLocked(const std::string& name, const std::string& platform, std::string* token) OVRIN_REQUIRES(mu);
  int64_t enqueueLocked(int64_t machine, api::Task t) OVRIN_REQUIRES(mu);
  MachineEntry* machineByTokenLocked(const std::string& token) OVRIN_REQUIRES(mu);
  bool confirmLocked(const std::string& user_code, bool confirm) OVRIN_REQUIRES(mu);
  bool answerLocked(int64_t id, bool approve) OVRIN_REQUIRES(mu);
  TaskRecord recordLocked(const TaskEntry& t) const OVRIN_REQUIRES(mu);

  // Persistence (persist.cpp).
  std::string snapshotLocked() const OVRIN_REQUIRES(mu);
  base::Result<void> load() OVRIN_EXCLUDES(mu);
  void save(const std::string& snapshot, uint64_t gen) OVRIN_EXCLUDES(saveMu);
};

// A request's query with the value of a key=… part replaced by "[redacted]",
// for logs and the request list.
std::string RedactKey(std::string_view query);
// Hex SHA-256 of a token: how tokens are kept and looked up.
std::string Digest(std::string_view token);
// A fresh secret: prefix + 40 lower-case hex digits.
std::string NewToken(std::string_view prefix);

}  // namespace ovrin::devservice
