// The control API under "/_control/": what a test in another process, or
// `scripts/run`, does to the service from the user's side (confirm a pairing,
// queue a task, stop it, answer a question, inject a fault) and reads back.
// It answers only on loopback, to requests that bring this start's key (the
// X-Ovrin-Key header, or the pages' cookie), and needs none of the runner's
// headers.
//
//   GET    /_control/state                  everything below at once
//   GET    /_control/version                {"version"}: changes whenever machines, tasks or questions do
//   GET    /_control/machines               POST {"name"} -> {"id","token","name"}
//                                           (each with "online" and "lastSeen" from the runner's last request,
//                                           and "state": online, busy, paused, offline, new or revoked)
//   DELETE /_control/machines/ID            revoke
//   GET    /_control/pairings               POST /_control/pairings/confirm|decline {"user_code"?}
//   GET    /_control/pairings/CODE          one pairing, by its user code
//   GET    /_control/tasks                  POST {"machine"?: id, task fields...} -> {"id"}
//   GET    /_control/tasks?view=brief       a line per task, newest first, without events and outcome texts
//   GET    /_control/tasks/ID               POST /_control/tasks/ID/stop
//          (with when it was claimed and ended, its machine's state, and whether that machine offers terminals)
//          ?from=N                          only the events from the N-th on
//   Both GETs of tasks take ?since=VERSION and answer 204 when nothing changed since.
//   GET    /_control/pictures/ID            the picture's bytes
//   GET    /_control/approvals              POST /_control/approvals/ID {"approve"}
//   GET    /_control/violations             DELETE clears
//   GET    /_control/requests               DELETE clears (Authorization, the key and its cookie shown redacted)
//   POST   /_control/faults {"method","path","count","status","body","delay_ms","drop"}; DELETE clears
//   PUT    /_control/github {"token","ttl_seconds"}
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "tools/devservice/impl.h"
#include "tools/devservice/relay.h"
#include "tools/devservice/wire.h"

namespace ovrin::devservice {

namespace {

using wire::Type;

// The tasks the machine works on now.
int inProgress(const Service::Impl& s, int64_t machine) OVRIN_REQUIRES(s.mu) {
  int n = 0;
  for (auto& [_, t] : s.tasks) n += t.machine == machine && t.rec.claimed && !t.rec.outcome;
  return n;
}

// Where a machine stands, as the pages say it: "online" (it takes tasks),
// "busy" (it works on as many as it takes at once), "paused" (its runner is
// there but asks for no task: paused on its panel), "offline" (not heard
// from lately: stopped, or paused, since a paused runner speaks only every
// few minutes), "new" (never heard from) or "revoked".
std::string machineState(Service::Impl& s, const MachineEntry& m) OVRIN_REQUIRES(s.mu) {
  auto now = base::Clock::now();
  bool seen = m.lastSeen != base::Clock::time_point{};
  bool heard = (seen && now - m.lastSeen <= s.opt.onlineWithin) || s.relay->ListeningLocked(m.id);
  bool asking = m.lastClaim != base::Clock::time_point{} && now - m.lastClaim <= s.opt.onlineWithin;
  if (m.revoked) return "revoked";
  if (heard && inProgress(s, m.id) >= kMaxTasksInProgress) return "busy";
  if (heard && asking) return "online";
  if (heard) return "paused";
  return seen ? "offline" : "new";
}

json machineJ(Service::Impl& s, const MachineEntry& m) OVRIN_REQUIRES(s.mu) {
  json devices = json::array();
  for (auto& d : m.devices) devices.push_back(wire::EncodeDevice(d));
  bool seen = m.lastSeen != base::Clock::time_point{};
  return {{"id", m.id},
          {"name", m.name},
          {"platform", m.platform},
          {"revoked", m.revoked},
          {"online", seen && !m.revoked && base::Clock::now() - m.lastSeen <= s.opt.onlineWithin},
          {"state", machineState(s, m)},
          {"in_progress", inProgress(s, m.id)},
          {"last_seen", seen ? json(wire::FormatTime(m.lastSeenWall)) : json(nullptr)},
          {"queued", m.queue.size()},
          {"description", m.description ? wire::EncodeMachine(*m.description) : json(nullptr)},
          {"describes", m.describes},
          {"devices", devices},
          {"device_reports", m.deviceReports}};
}

// Where a task stands, as the pages show it.
std::string statusOf(const TaskRecord& r) {
  // The order decides: an outcome wins over a stop, and a stop over the claim. A stopped task that
  // has finished shows its outcome, and one stopped while still queued shows "stopping".
  if (r.outcome) return r.outcome->Status;
  if (r.stop) return "stopping";
  return r.claimed ? "running" : "queued";
}

json taskJ(Service::Impl& s, const TaskEntry& t, size_t from = 0) OVRIN_REQUIRES(s.mu) {
  json events = json::array();
  for (size_t i = from; i < t.rec.events.size(); ++i) events.push_back(wire::EncodeEvent(t.rec.events[i]));
  api::Task task = t.rec.task;
  task.Token = task.Token.empty() ? "" : "[redacted]";
  json questions = json::array();
  for (auto& [id, a] : s.approvals) {
    if (a.task == t.rec.task.ID)
      questions.push_back({{"id", a.id}, {"tool", a.tool}, {"input", a.input}, {"status", a.status}});
  }
  json pictures = json::array();
  for (int64_t id : t.rec.pictures) {
    auto p = s.pictures.find(id);
    if (p != s.pictures.end())
      pictures.push_back({{"id", id}, {"caption", p->second.pic.caption}, {"size", p->second.size}});
  }
  auto m = s.machines.find(t.machine);
  bool known = m != s.machines.end();
  auto when = [](std::chrono::system_clock::time_point at) {
    return at == std::chrono::system_clock::time_point{} ? json(nullptr) : json(wire::FormatTime(at));
  };
  return {{"task", wire::EncodeTask(task)},
          {"status", statusOf(t.rec)},
          {"machine_name", known ? m->second.name : ""},
          // Where the machine stands (machineState), and whether it offers
          // terminals and listens for them now: the page says why a task
          // waits and how to go on.
          {"machine_state", known ? machineState(s, m->second) : "revoked"},
          {"terminals", known && m->second.description && !m->second.description->TerminalKey.empty() &&
                            s.relay->ListeningLocked(m->first)},
          {"claimed_at", when(t.claimedAt)},
          {"ended_at", when(t.ended_at)},
          {"events_from", from},
          {"events_total", t.rec.events.size()},
          {"questions", questions},
          {"picture_list", pictures},
          {"machine", t.machine},
          {"claimed", t.rec.claimed},
          {"stop", t.rec.stop},
          {"events", events},
          {"sessions", t.rec.sessions},
          {"progress_calls", t.rec.progressCalls},
          {"outcome", t.rec.outcome ? wire::EncodeOutcome(*t.rec.outcome) : json(nullptr)},
          {"finish_calls", t.rec.finishCalls},
          {"pictures", t.rec.pictures},
          {"repositories", t.rec.repositories}};
}

json approvalJ(const ApprovalRecord& a) {
  return {{"id", a.id}, {"task", a.task}, {"key", a.key}, {"tool", a.tool}, {"input", a.input}, {"status", a.status}};
}

// Expiry is not a state of its own: the callers compare the pairing's deadline with the clock
// first and come here only while it has not passed. The "?" answers a value outside the
// enumeration.
const char* pairingState(PairingEntry::State s) {
  switch (s) {
    case PairingEntry::Waiting: return "waiting";
    case PairingEntry::Confirmed: return "confirmed";
    case PairingEntry::Declined: return "declined";
  }
  return "?";
}

// The type of a picture by its first bytes; octet-stream for anything else.
std::string pictureType(std::string_view b) {
  if (base::StartsWith(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (base::StartsWith(b, "\xff\xd8\xff")) return "image/jpeg";
  if (base::StartsWith(b, "GIF87a") || base::StartsWith(b, "GIF89a")) return "image/gif";
  // A WebP file starts with "RIFF", four bytes of length, then "WEBP". The size test must come
  // first, because substr throws when its start lies beyond the end.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "application/octet-stream";
}

// Accepts the text only when all of it is one decimal number that fits 64 bits. "12" gives 12 and
// "-3" gives -3, while "", "12x", "+5" and an overflowing number give nothing, so callers must
// refuse negatives themselves.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One control request: its method, the parts of its path after
// /_control/, the number after the first part (when it is one) and its body.
struct controlRequest {
  const Incoming& in;
  const std::string& method;
  std::vector<std::string> parts;
  bool hasID = false;
  int64_t id = 0;
  json body;

  bool is(size_t n, std::string_view m) const { return parts.size() == n && method == m; }
  // A page that asks again with the version it has gets 204 while nothing changed.
  bool unchanged(uint64_t version) const {
    auto since = wire::QueryValue(in.query, "since");
    return since && *since == std::to_string(version);
  }
};

Answer withVersion(const Service::Impl& s, json data) OVRIN_REQUIRES(s.mu) {
  Answer a = Data(std::move(data));
  a.headers.emplace_back("X-Version", std::to_string(s.version));
  return a;
}

json machinesJ(Service::Impl& s) OVRIN_REQUIRES(s.mu) {
  json list = json::array();
  for (auto& [_, x] : s.machines) list.push_back(machineJ(s, x));
  return list;
}

json pairingJ(const Service::Impl& s, const PairingEntry& p, bool withAccount) OVRIN_REQUIRES(s.mu) {
  json j = {{"user_code", p.user_code}, {"name", p.name}, {"platform", p.platform}};
  if (withAccount) j["account"] = s.opt.account;
  j["state"] = base::Clock::now() > p.expires ? "expired" : pairingState(p.state);
  return j;
}

json pairingsJ(const Service::Impl& s) OVRIN_REQUIRES(s.mu) {
  json list = json::array();
  for (auto& p : s.pairings) list.push_back(pairingJ(s, p, false));
  return list;
}

json tasksJ(Service::Impl& s) OVRIN_REQUIRES(s.mu) {
  json list = json::array();
  for (auto& [_, t] : s.tasks) list.push_back(taskJ(s, t));
  return list;
}

json picturesJ(const Service::Impl& s) OVRIN_REQUIRES(s.mu) {
  json list = json::array();
  for (auto& [_, p] : s.pictures) {
    list.push_back({{"id", p.pic.id}, {"task", p.pic.task}, {"caption", p.pic.caption}, {"size", p.size}});
  }
  return list;
}

json approvalsJ(const Service::Impl& s) OVRIN_REQUIRES(s.mu) {
  json list = json::array();
  for (auto& [_, a] : s.approvals) list.push_back(approvalJ(a));
  return list;
}

// The tasks page's list: a line per task, newest first.
json briefTasksJ(const Service::Impl& s) OVRIN_REQUIRES(s.mu) {
  json list = json::array();
  for (auto it = s.tasks.rbegin(); it != s.tasks.rend(); ++it) {
    const TaskRecord& r = it->second.rec;
    int open = 0;
    for (auto& [_, a] : s.approvals) open += a.task == r.task.ID && a.status == "pending" && !r.outcome;
    auto mach = s.machines.find(it->second.machine);
    list.push_back({{"id", r.task.ID},
                    {"thread_id", r.task.ThreadID},
                    {"prompt", base::ValidUTF8(base::Clip(r.task.Prompt, 300))},
                    {"folder", r.task.Folder},
                    {"new_folder", r.task.NewFolder},
                    {"program", r.task.Program},
                    {"machine", it->second.machine},
                    {"machine_name", mach == s.machines.end() ? "" : mach->second.name},
                    {"status", statusOf(r)},
                    {"events", r.events.size()},
                    {"pictures", r.pictures.size()},
                    {"open_questions", open}});
  }
  return list;
}

// Each route answers, or says nothing when the request is not one of its own.
using route = std::optional<Answer> (*)(Service::Impl& s, const controlRequest& r);

std::optional<Answer> versionRoute(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  if (!r.is(1, "GET")) return std::nullopt;
  return Data({{"version", s.version}});
}

std::optional<Answer> stateRoute(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  if (!r.is(1, "GET")) return std::nullopt;
  return Data({{"url", s.url},
               {"machines", machinesJ(s)},
               {"pairings", pairingsJ(s)},
               {"tasks", tasksJ(s)},
               {"pictures", picturesJ(s)},
               {"approvals", approvalsJ(s)},
               {"violations", s.violations},
               {"github_mints", s.githubMints}});
}

std::optional<Answer> machinesRoute(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  if (r.is(1, "GET")) return Data(machinesJ(s));
  if (r.is(1, "POST")) {
    if (auto bad =
            wire::Check(r.body, {{"name", Type::String, false}, {"platform", Type::String, false}}, "the machine")) {
      return Message(422, *bad);
    }
    std::string token;
    int64_t mid = s.addMachineLocked(r.body.value("name", std::string("dev machine")),
                                     r.body.value("platform", std::string()), &token);
    return Data({{"id", mid}, {"token", token}, {"name", s.machines.at(mid).name}});
  }
  if (r.is(2, "DELETE") && r.hasID) {
    auto x = s.machines.find(r.id);
    if (x == s.machines.end()) return Message(404, "no such machine");
    x->second.revoked = true;
    s.dirty = true;
    return NoContent();
  }
  return std::nullopt;
}

std::optional<Answer> pairingsRoute(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  if (r.is(1, "GET")) return Data(pairingsJ(s));
  if (r.is(2, "GET")) {
    for (auto it = s.pairings.rbegin(); it != s.pairings.rend(); ++it) {
      if (it->user_code == r.parts[1]) return Data(pairingJ(s, *it, true));
    }
    return Message(404, "there is no pairing with this code");
  }
  if (r.is(2, "POST") && (r.parts[1] == "confirm" || r.parts[1] == "decline")) {
    if (auto bad = wire::Check(r.body, {{"user_code", Type::String, false}}, "the pairing answer")) {
      return Message(422, *bad);
    }
    std::string code = r.body.value("user_code", std::string());
    if (code.empty()) {
      for (auto it = s.pairings.rbegin(); it != s.pairings.rend(); ++it) {
        if (it->state == PairingEntry::Waiting && base::Clock::now() <= it->expires) {
          code = it->user_code;
          break;
        }
      }
    }
    if (!s.confirmLocked(code, r.parts[1] == "confirm")) return Message(404, "no such pairing is waiting");
    return Data({{"user_code", code}});
  }
  return std::nullopt;
}

// Queues a task for the machine the body names, or the one paired machine.
Answer queueTask(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  auto task = wire::DecodeTask(r.body, {"machine"});
  if (!task) return Message(422, task.error().Text());
  int64_t mid = 0;
  if (r.body.contains("machine")) {
    if (!r.body["machine"].is_number_integer()) return Message(422, "\"machine\" is not a whole number");
    mid = r.body["machine"].get<int64_t>();
  } else {
    int live = 0;
    for (auto& [k, x] : s.machines) {
      if (!x.revoked) {
        mid = k;
        live++;
      }
    }
    if (live != 1) return Message(422, "name the \"machine\": there is not exactly one paired machine");
  }
  auto x = s.machines.find(mid);
  if (x == s.machines.end() || x->second.revoked) return Message(404, "no such machine");
  return Data({{"id", s.enqueueLocked(mid, *task)}});
}

std::optional<Answer> tasksRoute(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  if (r.is(1, "GET")) {
    if (r.unchanged(s.version)) return NoContent();
    if (wire::QueryValue(r.in.query, "view") != "brief") return withVersion(s, tasksJ(s));
    return withVersion(s, briefTasksJ(s));
  }
  if (r.is(1, "POST")) return queueTask(s, r);
  if (!r.hasID || (r.parts.size() != 2 && r.parts.size() != 3)) return std::nullopt;
  auto t = s.tasks.find(r.id);
  if (t == s.tasks.end()) return Message(404, "no such task");
  if (r.is(2, "GET")) {
    if (r.unchanged(s.version)) return NoContent();
    size_t from = 0;
    if (auto f = wire::QueryValue(r.in.query, "from")) {
      auto n = number(*f);
      if (!n || *n < 0) return Message(422, "\"from\" is not a whole number");
      from = size_t(std::min<int64_t>(*n, int64_t(t->second.rec.events.size())));
    }
    return withVersion(s, taskJ(s, t->second, from));
  }
  if (r.is(3, "POST") && r.parts[2] == "stop") {
    t->second.rec.stop = true;
    s.dirty = true;
    return NoContent();
  }
  return std::nullopt;
}

std::optional<Answer> picturesRoute(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  if (!r.is(2, "GET") || !r.hasID) return std::nullopt;
  auto p = s.pictures.find(r.id);
  if (p == s.pictures.end()) return Message(404, "no such picture");
  // Served as the picture it is, when it is one of the kinds a page shows,
  // and never as anything a browser would run.
  Answer a{200, p->second.pic.bytes, pictureType(p->second.pic.bytes)};
  a.headers = {{"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy", "default-src 'none'; sandbox"},
               {"Cache-Control", "private, max-age=3600"}};
  return a;
}

std::optional<Answer> approvalsRoute(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  if (r.is(1, "GET")) return Data(approvalsJ(s));
  if (r.is(2, "POST") && r.hasID) {
    if (auto bad = wire::Check(r.body, {{"approve", Type::Bool}}, "the answer")) return Message(422, *bad);
    if (!s.approvals.count(r.id)) return Message(404, "no such question");
    if (!s.answerLocked(r.id, r.body["approve"].get<bool>())) return Message(409, "the question was answered already");
    return NoContent();
  }
  return std::nullopt;
}

std::optional<Answer> violationsRoute(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  if (r.is(1, "GET")) return Data(s.violations);
  if (r.is(1, "DELETE")) {
    s.violations.clear();
    return NoContent();
  }
  return std::nullopt;
}

// What the service was asked, with the runner's token, the key and its cookie
// redacted.
json requestsJ(const Service::Impl& s) OVRIN_REQUIRES(s.mu) {
  json list = json::array();
  for (auto& r : s.requests) {
    json headers = json::array();
    for (auto& [k, v] : r.headers) {
      bool secret = base::EqualFoldASCII(k, "Authorization") || base::EqualFoldASCII(k, "Cookie") ||
                    base::EqualFoldASCII(k, "X-Ovrin-Key");
      headers.push_back({k, secret ? std::string("[redacted]") : v});
    }
    list.push_back(
        {{"method", r.method},
         {"path", r.path},
         {"query", RedactKey(r.query)},
         {"headers", headers},
         {"body", r.body.size() > 65536 ? fmt::format("[{} bytes]", r.body.size()) : base::ValidUTF8(r.body)},
         {"status", r.status}});
  }
  return list;
}

std::optional<Answer> requestsRoute(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  if (r.is(1, "GET")) return Data(requestsJ(s));
  if (r.is(1, "DELETE")) {
    s.requests.clear();
    return NoContent();
  }
  return std::nullopt;
}

std::optional<Answer> faultsRoute(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  if (r.is(1, "DELETE")) {
    s.faults.clear();
    return NoContent();
  }
  if (!r.is(1, "POST")) return std::nullopt;
  if (auto bad = wire::Check(r.body,
                             {{"method", Type::String, false},
                              {"path", Type::String},
                              {"count", Type::Int, false},
                              {"status", Type::Int, false},
                              {"body", Type::String, false},
                              {"delay_ms", Type::Int, false},
                              {"drop", Type::Bool, false}},
                             "the fault")) {
    return Message(422, *bad);
  }
  Fault f;
  f.method = r.body.value("method", std::string());
  f.path = r.body["path"].get<std::string>();
  f.count = r.body.value("count", 1);
  f.status = r.body.value("status", 0);
  f.body = r.body.value("body", std::string());
  f.delay = std::chrono::milliseconds(r.body.value("delay_ms", int64_t(0)));
  f.drop = r.body.value("drop", false);
  auto re = std::make_shared<re2::RE2>(f.path, re2::RE2::Quiet);
  if (!re->ok()) return Message(422, "the path pattern is not valid: " + re->error());
  if (f.count <= 0) return Message(422, "\"count\" must be 1 or more");
  if (f.status != 0 && (f.status < 200 || f.status > 599)) return Message(422, "\"status\" must be from 200 to 599");
  s.faults.push_back({std::move(f), std::move(re)});
  return NoContent();
}

std::optional<Answer> githubRoute(Service::Impl& s, const controlRequest& r) OVRIN_REQUIRES(s.mu) {
  if (!r.is(1, "PUT")) return std::nullopt;
  if (auto bad =
          wire::Check(r.body, {{"token", Type::String}, {"ttl_seconds", Type::Int, false}}, "the GitHub token")) {
    return Message(422, *bad);
  }
  s.githubToken = r.body["token"].get<std::string>();
  s.githubTtl = std::chrono::seconds(r.body.value("ttl_seconds", int64_t(3600)));
  return NoContent();
}

const std::map<std::string_view, route>& routes() {
  static const std::map<std::string_view, route> table = {
      {"version", versionRoute},     {"state", stateRoute},           {"machines", machinesRoute},
      {"pairings", pairingsRoute},   {"tasks", tasksRoute},           {"pictures", picturesRoute},
      {"approvals", approvalsRoute}, {"violations", violationsRoute}, {"requests", requestsRoute},
      {"faults", faultsRoute},       {"github", githubRoute}};
  return table;
}

}  // namespace

Answer Service::Impl::controlLocked(const Incoming& in, std::string_view sub) {
  controlRequest r{.in = in, .method = in.method, .parts = base::Split(sub.substr(1), '/')};
  if (!in.body.empty()) {
    r.body = json::parse(in.body, nullptr, false);
    if (r.body.is_discarded() || !r.body.is_object()) return Message(400, "the body is not a JSON object");
  } else {
    r.body = json::object();
  }
  if (r.parts.size() > 1) {
    auto n = number(r.parts[1]);
    r.hasID = n.has_value();
    r.id = n.value_or(0);
  }
  auto found = routes().find(r.parts.empty() ? "" : r.parts[0]);
  if (found != routes().end()) {
    if (auto answer = found->second(*this, r)) return std::move(*answer);
  }
  return Message(404, "no such control endpoint");
}

}  // namespace ovrin::devservice
