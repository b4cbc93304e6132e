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
//                                           (each with "online" and "last_seen" from the runner's last request,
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
int inProgress(const Service::Impl& s, int64_t machine) {
  int n = 0;
  for (auto& [_, t] : s.tasks) n += t.machine == machine && t.rec.claimed && !t.rec.outcome;
  return n;
}

// Where a machine stands, as the pages say it: "online" (it takes tasks),
// "busy" (it works on as many as it takes at once), "paused" (its runner is
// there but asks for no task: paused on its panel), "offline" (not heard
// from lately: stopped, or paused, since a paused runner speaks only every
// few minutes), "new" (never heard from) or "revoked".
std::string machineState(Service::Impl& s, const MachineEntry& m) {
  auto now = base::Clock::now();
  bool seen = m.last_seen != base::Clock::time_point{};
  bool heard = (seen && now - m.last_seen <= s.opt.online_within) || s.relay->ListeningLocked(m.id);
  bool asking = m.last_claim != base::Clock::time_point{} && now - m.last_claim <= s.opt.online_within;
  if (m.revoked) return "revoked";
  if (heard && inProgress(s, m.id) >= kMaxTasksInProgress) return "busy";
  if (heard && asking) return "online";
  if (heard) return "paused";
  return seen ? "offline" : "new";
}

json machineJ(Service::Impl& s, const MachineEntry& m) {
  json devices = json::array();
  for (auto& d : m.devices) devices.push_back(wire::EncodeDevice(d));
  bool seen = m.last_seen != base::Clock::time_point{};
  return {{"id", m.id},
          {"name", m.name},
          {"platform", m.platform},
          {"revoked", m.revoked},
          {"online", seen && !m.revoked && base::Clock::now() - m.last_seen <= s.opt.online_within},
          {"state", machineState(s, m)},
          {"in_progress", inProgress(s, m.id)},
          {"last_seen", seen ? json(wire::FormatTime(m.last_seen_wall)) : json(nullptr)},
          {"queued", m.queue.size()},
          {"description", m.description ? wire::EncodeMachine(*m.description) : json(nullptr)},
          {"describes", m.describes},
          {"devices", devices},
          {"device_reports", m.device_reports}};
}

// Where a task stands, as the pages show it.
std::string statusOf(const TaskRecord& r) {
  if (r.outcome) return r.outcome->Status;
  if (r.stop) return "stopping";
  return r.claimed ? "running" : "queued";
}

json taskJ(Service::Impl& s, const TaskEntry& t, size_t from = 0) {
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
    if (p != s.pictures.end()) pictures.push_back({{"id", id}, {"caption", p->second.pic.caption}, {"size", p->second.size}});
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
          {"claimed_at", when(t.claimed_at)},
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
          {"progress_calls", t.rec.progress_calls},
          {"outcome", t.rec.outcome ? wire::EncodeOutcome(*t.rec.outcome) : json(nullptr)},
          {"finish_calls", t.rec.finish_calls},
          {"pictures", t.rec.pictures},
          {"repositories", t.rec.repositories}};
}

json approvalJ(const ApprovalRecord& a) {
  return {{"id", a.id}, {"task", a.task}, {"key", a.key}, {"tool", a.tool}, {"input", a.input}, {"status", a.status}};
}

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
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "application/octet-stream";
}

std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Answer Service::Impl::controlLocked(const Incoming& in, std::string_view sub) {
  json body = json::object();
  if (!in.body.empty()) {
    body = json::parse(in.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Message(400, "the body is not a JSON object");
  }
  const std::string& m = in.method;
  std::vector<std::string> parts = base::Split(sub.substr(1), '/');
  std::string head = parts.empty() ? "" : parts[0];
  // The number after the head, if there is one (0 and hasID false if not).
  const std::optional<int64_t> idPart = parts.size() > 1 ? number(parts[1]) : std::nullopt;
  const bool hasID = idPart.has_value();
  const int64_t id = idPart.value_or(0);

  auto machinesJ = [&] {
    json list = json::array();
    for (auto& [_, x] : machines) list.push_back(machineJ(*this, x));
    return list;
  };
  auto pairingsJ = [&] {
    json list = json::array();
    for (auto& p : pairings)
      list.push_back({{"user_code", p.user_code},
                      {"name", p.name},
                      {"platform", p.platform},
                      {"state", base::Clock::now() > p.expires ? "expired" : pairingState(p.state)}});
    return list;
  };
  auto tasksJ = [&] {
    json list = json::array();
    for (auto& [_, t] : tasks) list.push_back(taskJ(*this, t));
    return list;
  };
  // A page that asks again with the version it has gets 204 while nothing changed.
  auto unchanged = [&] {
    auto since = wire::QueryValue(in.query, "since");
    return since && *since == std::to_string(version);
  };
  auto withVersion = [&](json data) {
    Answer a = Data(std::move(data));
    a.headers.emplace_back("X-Version", std::to_string(version));
    return a;
  };
  auto picturesJ = [&] {
    json list = json::array();
    for (auto& [_, p] : pictures)
      list.push_back({{"id", p.pic.id}, {"task", p.pic.task}, {"caption", p.pic.caption}, {"size", p.size}});
    return list;
  };
  auto approvalsJ = [&] {
    json list = json::array();
    for (auto& [_, a] : approvals) list.push_back(approvalJ(a));
    return list;
  };

  if (head == "version" && parts.size() == 1 && m == "GET") return Data({{"version", version}});

  if (head == "state" && parts.size() == 1 && m == "GET") {
    return Data({{"url", url},
                 {"machines", machinesJ()},
                 {"pairings", pairingsJ()},
                 {"tasks", tasksJ()},
                 {"pictures", picturesJ()},
                 {"approvals", approvalsJ()},
                 {"violations", violations},
                 {"github_mints", github_mints}});
  }

  if (head == "machines") {
    if (parts.size() == 1 && m == "GET") return Data(machinesJ());
    if (parts.size() == 1 && m == "POST") {
      if (auto bad = wire::Check(body, {{"name", Type::String, false}, {"platform", Type::String, false}}, "the machine"))
        return Message(422, *bad);
      std::string token;
      int64_t mid = addMachineLocked(body.value("name", std::string("dev machine")), body.value("platform", std::string()), &token);
      return Data({{"id", mid}, {"token", token}, {"name", machines.at(mid).name}});
    }
    if (parts.size() == 2 && hasID && m == "DELETE") {
      auto x = machines.find(id);
      if (x == machines.end()) return Message(404, "no such machine");
      x->second.revoked = true;
      dirty = true;
      return NoContent();
    }
  }

  if (head == "pairings") {
    if (parts.size() == 1 && m == "GET") return Data(pairingsJ());
    if (parts.size() == 2 && m == "GET") {
      for (auto it = pairings.rbegin(); it != pairings.rend(); ++it) {
        if (it->user_code != parts[1]) continue;
        return Data({{"user_code", it->user_code},
                     {"name", it->name},
                     {"platform", it->platform},
                     {"account", opt.account},
                     {"state", base::Clock::now() > it->expires ? "expired" : pairingState(it->state)}});
      }
      return Message(404, "there is no pairing with this code");
    }
    if (parts.size() == 2 && m == "POST" && (parts[1] == "confirm" || parts[1] == "decline")) {
      if (auto bad = wire::Check(body, {{"user_code", Type::String, false}}, "the pairing answer")) return Message(422, *bad);
      std::string code = body.value("user_code", std::string());
      if (code.empty()) {
        for (auto it = pairings.rbegin(); it != pairings.rend(); ++it)
          if (it->state == PairingEntry::Waiting && base::Clock::now() <= it->expires) {
            code = it->user_code;
            break;
          }
      }
      if (!confirmLocked(code, parts[1] == "confirm")) return Message(404, "no such pairing is waiting");
      return Data({{"user_code", code}});
    }
  }

  if (head == "tasks") {
    if (parts.size() == 1 && m == "GET") {
      if (unchanged()) return NoContent();
      if (wire::QueryValue(in.query, "view") != "brief") return withVersion(tasksJ());
      json list = json::array();
      for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        const TaskRecord& r = it->second.rec;
        int open = 0;
        for (auto& [_, a] : approvals) open += a.task == r.task.ID && a.status == "pending" && !r.outcome;
        auto mach = machines.find(it->second.machine);
        list.push_back({{"id", r.task.ID},
                        {"thread_id", r.task.ThreadID},
                        {"prompt", base::ValidUTF8(base::Clip(r.task.Prompt, 300))},
                        {"folder", r.task.Folder},
                        {"new_folder", r.task.NewFolder},
                        {"program", r.task.Program},
                        {"machine", it->second.machine},
                        {"machine_name", mach == machines.end() ? "" : mach->second.name},
                        {"status", statusOf(r)},
                        {"events", r.events.size()},
                        {"pictures", r.pictures.size()},
                        {"open_questions", open}});
      }
      return withVersion(std::move(list));
    }
    if (parts.size() == 1 && m == "POST") {
      auto task = wire::DecodeTask(body, {"machine"});
      if (!task) return Message(422, task.error().Text());
      int64_t mid = 0;
      if (body.contains("machine")) {
        if (!body["machine"].is_number_integer()) return Message(422, "\"machine\" is not a whole number");
        mid = body["machine"].get<int64_t>();
      } else {
        int live = 0;
        for (auto& [k, x] : machines)
          if (!x.revoked) {
            mid = k;
            live++;
          }
        if (live != 1) return Message(422, "name the \"machine\": there is not exactly one paired machine");
      }
      auto x = machines.find(mid);
      if (x == machines.end() || x->second.revoked) return Message(404, "no such machine");
      return Data({{"id", enqueueLocked(mid, *task)}});
    }
    if (hasID && (parts.size() == 2 || parts.size() == 3)) {
      auto t = tasks.find(id);
      if (t == tasks.end()) return Message(404, "no such task");
      if (parts.size() == 2 && m == "GET") {
        if (unchanged()) return NoContent();
        size_t from = 0;
        if (auto f = wire::QueryValue(in.query, "from")) {
          auto n = number(*f);
          if (!n || *n < 0) return Message(422, "\"from\" is not a whole number");
          from = size_t(std::min<int64_t>(*n, int64_t(t->second.rec.events.size())));
        }
        return withVersion(taskJ(*this, t->second, from));
      }
      if (parts.size() == 3 && parts[2] == "stop" && m == "POST") {
        t->second.rec.stop = true;
        dirty = true;
        return NoContent();
      }
    }
  }

  if (head == "pictures" && parts.size() == 2 && hasID && m == "GET") {
    auto p = pictures.find(id);
    if (p == pictures.end()) return Message(404, "no such picture");
    // Served as the picture it is, when it is one of the kinds a page shows,
    // and never as anything a browser would run.
    Answer a{200, p->second.pic.bytes, pictureType(p->second.pic.bytes)};
    a.headers = {{"X-Content-Type-Options", "nosniff"},
                 {"Content-Security-Policy", "default-src 'none'; sandbox"},
                 {"Cache-Control", "private, max-age=3600"}};
    return a;
  }

  if (head == "approvals") {
    if (parts.size() == 1 && m == "GET") return Data(approvalsJ());
    if (parts.size() == 2 && hasID && m == "POST") {
      if (auto bad = wire::Check(body, {{"approve", Type::Bool}}, "the answer")) return Message(422, *bad);
      if (!approvals.count(id)) return Message(404, "no such question");
      if (!answerLocked(id, body["approve"].get<bool>())) return Message(409, "the question was answered already");
      return NoContent();
    }
  }

  if (head == "violations" && parts.size() == 1) {
    if (m == "GET") return Data(violations);
    if (m == "DELETE") {
      violations.clear();
      return NoContent();
    }
  }

  if (head == "requests" && parts.size() == 1) {
    if (m == "GET") {
      json list = json::array();
      for (auto& r : requests) {
        json headers = json::array();
        for (auto& [k, v] : r.headers) {
          bool secret = base::EqualFoldASCII(k, "Authorization") || base::EqualFoldASCII(k, "Cookie") ||
                        base::EqualFoldASCII(k, "X-Ovrin-Key");
          headers.push_back({k, secret ? std::string("[redacted]") : v});
        }
        list.push_back({{"method", r.method},
                        {"path", r.path},
                        {"query", RedactKey(r.query)},
                        {"headers", headers},
                        {"body", r.body.size() > 65536 ? fmt::format("[{} bytes]", r.body.size()) : base::ValidUTF8(r.body)},
                        {"status", r.status}});
      }
      return Data(list);
    }
    if (m == "DELETE") {
      requests.clear();
      return NoContent();
    }
  }

  if (head == "faults" && parts.size() == 1) {
    if (m == "DELETE") {
      faults.clear();
      return NoContent();
    }
    if (m == "POST") {
      if (auto bad = wire::Check(body,
                                 {{"method", Type::String, false},
                                  {"path", Type::String},
                                  {"count", Type::Int, false},
                                  {"status", Type::Int, false},
                                  {"body", Type::String, false},
                                  {"delay_ms", Type::Int, false},
                                  {"drop", Type::Bool, false}},
                                 "the fault"))
        return Message(422, *bad);
      Fault f;
      f.method = body.value("method", std::string());
      f.path = body["path"].get<std::string>();
      f.count = body.value("count", 1);
      f.status = body.value("status", 0);
      f.body = body.value("body", std::string());
      f.delay = std::chrono::milliseconds(body.value("delay_ms", int64_t(0)));
      f.drop = body.value("drop", false);
      auto re = std::make_shared<re2::RE2>(f.path, re2::RE2::Quiet);
      if (!re->ok()) return Message(422, "the path pattern is not valid: " + re->error());
      if (f.count <= 0) return Message(422, "\"count\" must be 1 or more");
      if (f.status != 0 && (f.status < 200 || f.status > 599)) return Message(422, "\"status\" must be from 200 to 599");
      faults.push_back({std::move(f), std::move(re)});
      return NoContent();
    }
  }

  if (head == "github" && parts.size() == 1 && m == "PUT") {
    if (auto bad = wire::Check(body, {{"token", Type::String}, {"ttl_seconds", Type::Int, false}}, "the GitHub token"))
      return Message(422, *bad);
    github_token = body["token"].get<std::string>();
    github_ttl = std::chrono::seconds(body.value("ttl_seconds", int64_t(3600)));
    return NoContent();
  }

  return Message(404, "no such control endpoint");
}

}  // namespace ovrin::devservice
