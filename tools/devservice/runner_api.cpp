// The runner API under "/api/v1/runner": routing, the checks every request
// passes (method, headers, token, body) and each endpoint's state transition.
// Runs with the service's lock held.
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "tools/devservice/impl.h"
#include "tools/devservice/relay.h"
#include "tools/devservice/wire.h"

namespace ovrin::devservice {

namespace {

using wire::Type;

// Each route carries one of these, and the switch at the end of runnerLocked turns it into the
// handler call. Progress, Picture, Finish and GitHubToken share a branch there, because they first
// need the task named in the path.
enum class Op {
  Describe,
  Unpair,
  StartPairing,
  AwaitPairing,
  Claim,
  Progress,
  Picture,
  Finish,
  GitHubToken,
  Devices,
  Approvals,
  Answer,
  Ask,
  Asked,
  Relay,
  Terminal,
};
// Which table the bearer token is looked up in: Runner means machineByDigest, Task means
// taskByDigest. With None, a request that does carry an Authorization header is refused.
enum class Auth { None, Runner, Task };
// None refuses a body that is not empty, Json is parsed into Call::body, and Octet stays as raw
// bytes in Incoming::body. Octet alone changes the Content-Type asked for; a None route still has
// to name application/json.
enum class Body { None, Json, Octet };

// The pattern is matched against the whole path after the API prefix. It is held by pointer
// because an RE2 can be neither copied nor moved, while the routes are gathered in a vector.
struct Route {
  std::unique_ptr<RE2> re;
  std::string method;
  Op op;
  Auth auth;
  Body body;
};

// Built on the first call and shared from then on, so each pattern is compiled once. Several rows
// may have the same pattern with different methods, as the first two do; runnerLocked relies on
// that to list the allowed methods.
const std::vector<Route>& routes() {
  static const std::vector<Route> all = [] {
    std::vector<Route> r;
    auto add = [&](const char* pattern, const char* method, Op op, Auth auth, Body body) {
      r.push_back({std::make_unique<RE2>(pattern), method, op, auth, body});
    };
    add("", "PUT", Op::Describe, Auth::Runner, Body::Json);
    add("", "DELETE", Op::Unpair, Auth::Runner, Body::None);
    add("/pairings", "POST", Op::StartPairing, Auth::None, Body::Json);
    add("/pairings/token", "POST", Op::AwaitPairing, Auth::None, Body::Json);
    add("/tasks/claim", "POST", Op::Claim, Auth::Runner, Body::None);
    add("/tasks/(\\d+)/progress", "POST", Op::Progress, Auth::Runner, Body::Json);
    add("/tasks/(\\d+)/images", "POST", Op::Picture, Auth::Runner, Body::Octet);
    add("/tasks/(\\d+)/finish", "POST", Op::Finish, Auth::Runner, Body::Json);
    add("/tasks/(\\d+)/github-token", "POST", Op::GitHubToken, Auth::Runner, Body::Json);
    add("/devices", "PUT", Op::Devices, Auth::Runner, Body::Json);
    add("/approvals", "GET", Op::Approvals, Auth::Runner, Body::None);
    add("/approvals/(\\d+)", "POST", Op::Answer, Auth::Runner, Body::Json);
    add("/task/approvals", "POST", Op::Ask, Auth::Task, Body::Json);
    add("/task/approvals/(\\d+)", "GET", Op::Asked, Auth::Task, Body::None);
    add("/relay", "POST", Op::Relay, Auth::Runner, Body::None);
    // The group takes any text without a slash, so Call::id says nothing useful here; ClaimLocked
    // is given the request itself.
    add("/terminals/([^/]+)/claim", "POST", Op::Terminal, Auth::Runner, Body::None);
    return r;
  }();
  return all;
}

// Cuts off parameters and letter case before the comparison: "Application/JSON; charset=utf-8"
// becomes "application/json". Without a semicolon the whole value is kept.
std::string mediaType(std::string_view v) {
  v = v.substr(0, v.find(';'));
  return base::ToLowerASCII(base::TrimSpace(v));
}

// One request in flight: what the checks found, and the violation helper.
struct Call {
  Service::Impl& s;
  const Incoming& in;
  // Set for routes with Auth::Runner only, just as task is set for Auth::Task only. A handler may
  // use the pointer without a check because its route fixes which of the two is there.
  MachineEntry* machine = nullptr;
  TaskEntry* task = nullptr;  // the task of a task token
  int64_t id = -1;            // the number in the path; -1 when it does not fit
  json body;

  // A protocol violation: recorded, and answered with status and the text.
  Answer refuse(int status, std::string text) OVRIN_REQUIRES(s.mu) {
    // Outcomes that a runner keeping to the protocol can meet, such as an expired pairing or an
    // unknown task, are built with Message instead, so that they do not show up among the
    // violations.
    s.violateLocked(in, text);
    return Message(status, text);
  }
};

// Makes codes of the shape "HBCD-0137". confirmLocked finds a pairing by this code alone, so a
// code that any entry in the list already has, settled or expired ones included, is thrown away
// and drawn again.
std::string newUserCode(const Service::Impl& s) OVRIN_REQUIRES(s.mu) {
  static constexpr std::string_view letters = "BCDFGHJKLMNPQRSTVWXZ";
  for (;;) {
    std::string raw = base::RandomBytes(8), code;
    // A byte picks one of the 20 letters by its remainder: 45 gives 45 % 20 = 5, the letter H. The
    // cast keeps bytes from 128 up from turning into negative indexes.
    for (int i = 0; i < 4; ++i) code += letters[uint8_t(raw[i]) % letters.size()];
    code += '-';
    for (int i = 4; i < 8; ++i) code += char('0' + uint8_t(raw[i]) % 10);
    bool taken = false;
    for (auto& p : s.pairings) taken = taken || p.user_code == code;
    if (!taken) return code;
  }
}

// The machine's name at the service: the name asked for, made unique.
std::string uniqueName(const Service::Impl& s, const std::string& name) OVRIN_REQUIRES(s.mu) {
  // A revoked machine gives its name free, so pairing the same computer again can get the plain
  // name back.
  auto used = [&](const std::string& n) OVRIN_REQUIRES(s.mu) {
    for (auto& [_, m] : s.machines)
      if (!m.revoked && m.name == n) return true;
    return false;
  };
  if (!used(name)) return name;
  // Counting starts at 2 because the plain name counts as the first: with "desk" and "desk (2)" in
  // use, the result is "desk (3)".
  for (int i = 2;; ++i) {
    std::string n = fmt::format("{} ({})", name, i);
    if (!used(n)) return n;
  }
}

Answer startPairing(Call& c) OVRIN_REQUIRES(c.s.mu) {
  if (auto bad = wire::Check(c.body, {{"name", Type::String}, {"platform", Type::String}}, "the pairing request"))
    return c.refuse(422, *bad);
  // These conversions throw on a member of another type, so the check above has to come first.
  std::string name = c.body["name"], platform = c.body["platform"];
  if (base::TrimSpace(name).empty()) return c.refuse(422, "a machine name is needed");
  if (platform.empty()) return c.refuse(422, "a platform is needed");
  PairingEntry p;
  // The pairing has two codes: the runner polls with this long one, 32 hex digits, while the user
  // confirms with the short one. Knowing the short code is therefore not enough to collect the
  // machine's token.
  p.device_code = base::Hex(base::RandomBytes(16));
  p.user_code = newUserCode(c.s);
  p.name = name;
  p.platform = platform;
  p.expires = base::Clock::now() + c.s.opt.pairingTtl;
  c.s.pairings.push_back(p);
  return Data({{"device_code", p.device_code},
               {"user_code", p.user_code},
               {"verification_url", c.s.url + "/pair?code=" + p.user_code},
               {"interval", c.s.opt.pairingInterval},
               {"expires_in", std::chrono::duration_cast<std::chrono::seconds>(c.s.opt.pairingTtl).count()}});
}

Answer awaitPairing(Call& c) OVRIN_REQUIRES(c.s.mu) {
  if (auto bad = wire::Check(c.body, {{"device_code", Type::String}}, "the pairing poll")) return c.refuse(422, *bad);
  std::string code = c.body["device_code"];
  // Points into the pairing list. It stays valid to the end because making the machine below adds
  // to the machines, not to this list.
  PairingEntry* p = nullptr;
  for (auto& e : c.s.pairings)
    if (e.device_code == code) p = &e;
  if (!p) return Message(404, "this pairing is not known");
  // The order decides the answer: a declined pairing stays 403 even after its time is up, while
  // expiry also ends a confirmed pairing, whether or not its token was collected.
  if (p->state == PairingEntry::Declined) return Message(403, "the pairing was declined");
  if (base::Clock::now() > p->expires) return Message(410, "the pairing has expired");
  if (p->state == PairingEntry::Waiting) return Answer{202, R"({"data":{}})"};
  // Confirmed: the machine is made on the first poll that collects it, and a
  // repeated poll (an answer lost on the way) gets the same token again.
  if (p->machine == 0) p->machine = c.s.addMachineLocked(uniqueName(c.s, p->name), p->platform, nullptr);
  // The entry is there even for a machine revoked since, because revoking sets a flag and keeps
  // the entry. The next line then hides the old token behind the same answer as an expired
  // pairing.
  MachineEntry& m = c.s.machines.at(p->machine);
  if (m.revoked) return Message(410, "the pairing has expired");
  return Data({{"token", m.token}, {"name", m.name}, {"account", c.s.opt.account}});
}

Answer describe(Call& c) OVRIN_REQUIRES(c.s.mu) {
  // Decoded in full before anything is stored, so a refused description leaves the previous one
  // and its count as they were.
  auto m = wire::DecodeMachine(c.body);
  if (!m) return c.refuse(422, m.error().Text());
  c.machine->description = *m;
  c.machine->describes++;
  c.s.dirty = true;
  return NoContent();
}

Answer unpair(Call& c) OVRIN_REQUIRES(c.s.mu) {
  // The entry and its digest stay, so a later request with this token is still recognised and gets
  // a plain 401. The task tokens of this machine's tasks stop working too, since runnerLocked
  // looks at the owner's flag.
  c.machine->revoked = true;
  c.s.dirty = true;
  return NoContent();
}

Answer claim(Call& c) OVRIN_REQUIRES(c.s.mu) {
  // Noted before the limit and the queue are looked at, so a refused or empty-handed claim counts
  // as a claim too.
  c.machine->lastClaim = base::Clock::now();
  int inProgress = 0;
  auto now = base::Clock::now();
  // A task takes up a slot while it is claimed, has no outcome and was heard of within
  // taskLostAfter. With a limit of 60 seconds, a task last heard of 61 seconds ago no longer
  // counts, although it stays claimed and may still report.
  for (auto& [id, t] : c.s.tasks) {
    if (t.machine == c.machine->id && t.rec.claimed && !t.rec.outcome && now - t.lastContact <= c.s.opt.taskLostAfter)
      inProgress++;
  }
  if (inProgress >= kMaxTasksInProgress)
    return c.refuse(
        409, fmt::format("this machine has {} tasks in progress; it claims another when one has finished", inProgress));
  auto& q = c.machine->queue;
  if (q.empty()) return NoContent();
  // enqueueLocked puts the number into the queue and the task into the table under one lock, so
  // at() finds it.
  TaskEntry& t = c.s.tasks.at(q.front());
  q.pop_front();
  t.rec.claimed = true;
  // The contact time starts with the claim; otherwise the new task could count as lost before its
  // first report.
  t.lastContact = now;
  t.claimedAt = std::chrono::system_clock::now();
  // A task queued before the service was started had no address to build this from; by the time a
  // runner claims it, the address is known.
  if (t.rec.task.MCPURL.empty()) t.rec.task.MCPURL = c.s.url + "/mcp/" + std::to_string(t.rec.task.ID);
  c.s.dirty = true;
  return Data(wire::EncodeTask(t.rec.task));
}

// The task of the path, when this machine claimed it; else nothing.
TaskEntry* ownTask(Call& c) OVRIN_REQUIRES(c.s.mu) {
  // An unknown number, another machine's task and a task still waiting in the queue all give null,
  // and the caller answers the three alike with 404.
  auto it = c.s.tasks.find(c.id);
  if (it == c.s.tasks.end() || it->second.machine != c.machine->id || !it->second.rec.claimed) return nullptr;
  return &it->second;
}

// The sequence number of an event as sent, also of one that is otherwise
// not an event; nothing when it has none that fits.
std::optional<int64_t> sequenceOf(const json& e) {
  if (!e.is_object()) return std::nullopt;
  auto it = e.find("sequence");
  if (it == e.end() || !it->is_number_integer()) return std::nullopt;
  // Such a number would turn negative in the conversion below: 9223372036854775808 is one above
  // the largest int64_t. A number written with a fraction, such as 4.0, was already turned away
  // above.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

// The numbers from `from` up to (not including) `to` that the task has not
// been sent in a refused batch, as "event 4 is missing" or "events 4 to 6, 9
// are missing"; "" when none.
std::string missingEvents(const TaskEntry& t, int64_t from, int64_t to) {
  std::vector<std::string> runs;
  bool one = false;
  auto run = [&](int64_t first, int64_t last) {
    runs.push_back(first == last ? std::to_string(first) : fmt::format("{} to {}", first, last));
    // True only while the list holds a single run of a single number; a second run makes it false
    // again, which selects the plural wording.
    one = runs.size() == 1 && first == last;
  };
  // Walks the refused numbers and reports the gaps between them. With from 4, to 10 and 7 and 8
  // refused: 7 closes the run 4 to 6, the cursor moves to 8 and then 9, and the rest is 9 alone,
  // giving "events 4 to 6, 9 are missing".
  int64_t cursor = from;
  for (auto it = t.refused.lower_bound(from); it != t.refused.end() && *it < to; ++it) {
    if (*it > cursor) run(cursor, *it - 1);
    cursor = *it + 1;
  }
  if (cursor < to) run(cursor, to - 1);
  if (runs.empty()) return "";
  if (one) return fmt::format("event {} is missing", runs[0]);
  return fmt::format("events {} are missing", base::Join(runs, ", "));
}

// Checks the whole batch before storing any of it, so a refused batch adds no events and leaves
// nextSequence alone. The one thing it may leave behind is its numbers in t.refused.
Answer progress(Call& c, TaskEntry& t) OVRIN_REQUIRES(c.s.mu) {
  if (t.rec.outcome) return c.refuse(409, "progress came after the task was finished");
  if (auto bad = wire::Check(c.body, {{"events", Type::List}, {"session_id", Type::String, false}}, "the progress"))
    return c.refuse(422, *bad);
  const json& list = c.body["events"];
  std::vector<api::Event> events;
  std::optional<std::string> decodeError;
  std::vector<int64_t> numbers;  // every whole sequence number in the batch, also of undecodable events
  for (const json& j : list) {
    if (auto n = sequenceOf(j)) numbers.push_back(*n);
    auto e = wire::DecodeEvent(j);
    if (!e) {
      // Only the first error is reported, but the loop runs on, because refuseBatch needs the
      // sequence numbers of all the events, also those after the broken one.
      if (!decodeError) decodeError = e.error().Text();
    } else {
      events.push_back(*e);
    }
  }
  // The runner drops a refused batch and numbers on after it: remember its
  // numbers as ones a later batch may skip, but keep expecting the same next
  // number, so that the batch put right is taken too.
  auto refuseBatch = [&](std::string text) OVRIN_REQUIRES(c.s.mu) {
    // Numbers below nextSequence are left out: the task is already past them, so no later batch
    // can have a gap there.
    for (int64_t n : numbers)
      if (n >= t.nextSequence) t.refused.insert(n);
    return c.refuse(422, std::move(text));
  };
  if (list.size() > kMaxBatch)
    return refuseBatch(fmt::format("a batch has {} events, more than {}", list.size(), kMaxBatch));
  // From here on, events holds the complete batch in the order sent; the checks below depend on
  // that.
  if (decodeError) return refuseBatch(*decodeError);
  if (c.body.contains("session_id") && c.body["session_id"].get<std::string>().empty())
    return refuseBatch("an empty \"session_id\" is left out, not sent");
  // Each number must be the first plus its position: a batch starting at 7 has to go on with 8 and
  // 9. An empty or one-event batch passes without a comparison.
  for (size_t i = 1; i < events.size(); ++i) {
    if (events[i].Sequence != events[0].Sequence + int64_t(i))
      return refuseBatch(fmt::format("event {} follows event {}: a batch is numbered one after another",
                                     events[i].Sequence, events[i - 1].Sequence));
  }
  for (const auto& e : events) {
    // A batch may be sent again when its answer was lost. With nextSequence 5, a batch of 3, 4, 5
    // passes if 3 and 4 equal the stored events, and only 5 is new. A number that was skipped
    // earlier has no entry in bySeq and is refused here.
    if (e.Sequence < t.nextSequence) {
      auto at = t.bySeq.find(e.Sequence);
      if (at == t.bySeq.end() || !(t.rec.events[at->second] == e))
        return refuseBatch(fmt::format("event {} was sent before with another content", e.Sequence));
    }
    // The picture has to be uploaded before the event that shows it. The identifier is compared as
    // text, so "07" does not stand for picture 7.
    if (e.Kind == "image") {
      bool known = false;
      for (int64_t p : t.rec.pictures) known = known || std::to_string(p) == e.Image;
      if (!known)
        return refuseBatch(
            fmt::format("event {} shows the picture \"{}\" that this task did not upload", e.Sequence, e.Image));
    }
  }
  // A gap is accepted only when refused batches account for all of it. With nextSequence 5 and 5
  // and 6 refused, a batch starting at 7 is taken, while one starting at 8 is refused with "event
  // 7 is missing".
  if (!events.empty() && events.front().Sequence > t.nextSequence) {
    if (std::string missing = missingEvents(t, t.nextSequence, events.front().Sequence); !missing.empty())
      return refuseBatch(missing);
  }
  for (const auto& e : events) {
    if (e.Sequence < t.nextSequence) continue;
    // Must be set before the push: the present size is the index the event is about to get. Gaps
    // in the numbering make sequence numbers and indexes drift apart, hence the map.
    t.bySeq[e.Sequence] = t.rec.events.size();
    t.rec.events.push_back(e);
  }
  if (!events.empty()) {
    // The maximum matters for a batch that only repeats old events: with nextSequence 10,
    // repeating 3 and 4 would otherwise set it back to 5. Refused numbers below the new mark can
    // no longer lie in a gap and are dropped.
    t.nextSequence = std::max(t.nextSequence, events.back().Sequence + 1);
    t.refused.erase(t.refused.begin(), t.refused.lower_bound(t.nextSequence));
  }
  if (c.body.contains("session_id")) {
    std::string session = c.body["session_id"];
    // Only a change of session is added, so a runner may send the same identifier with each call.
    // A return to an earlier session is listed again.
    if (t.rec.sessions.empty() || t.rec.sessions.back() != session) t.rec.sessions.push_back(session);
  }
  t.rec.progressCalls++;
  c.s.dirty = true;
  // This answer is how a stop request reaches the runner. An empty "events" list passes all the
  // checks, so a runner with nothing to report can still ask.
  return Data({{"stop", t.rec.stop}});
}

Answer picture(Call& c, TaskEntry& t) OVRIN_REQUIRES(c.s.mu) {
  if (t.rec.outcome) return c.refuse(409, "a picture came after the task was finished");
  bool malformed = false;
  std::optional<std::string> caption = wire::QueryValue(c.in.query, "name", &malformed);
  if (malformed) return c.refuse(400, "the query is not escaped properly");
  // QueryValue looks for "name" only, so the other parts are checked here. The part's name is
  // compared as written, without unescaping.
  for (const auto& part : base::Split(c.in.query, '&')) {
    if (!part.empty() && part.substr(0, part.find('=')) != "name")
      return c.refuse(400, fmt::format("the query has an unknown part {}", base::Quote(part)));
  }
  // An absent caption is fine and is stored as "", whereas a bare "?name=" is refused.
  if (caption && caption->empty()) return c.refuse(400, "an empty caption is sent without \"?name=\"");
  if (caption && !base::IsValidUTF8(*caption)) return c.refuse(422, "the caption is not valid UTF-8");
  if (caption && caption->size() > 200)
    return c.refuse(422, fmt::format("the caption has {} bytes, more than 200", caption->size()));
  if (c.in.body.empty()) return c.refuse(422, "the picture is empty");
  if (c.in.body.size() > kMaxPicture) return c.refuse(413, "the picture is larger than 10 MiB");
  if (int(t.rec.pictures.size()) >= kMaxPictures) return c.refuse(403, "a task uploads at most 40 pictures");
  PictureEntry p;
  // The number is drawn only after all the checks, so a refused upload uses none up.
  p.pic = {c.s.nextPicture++, t.rec.task.ID, caption.value_or(""), c.in.body};
  p.size = c.in.body.size();
  t.rec.pictures.push_back(p.pic.id);
  // The entry is moved into the table on the next line, so the number is copied out for the answer
  // first.
  int64_t id = p.pic.id;
  c.s.pictures.emplace(id, std::move(p));
  c.s.dirty = true;
  return Data({{"id", std::to_string(id)}});
}

Answer finish(Call& c, TaskEntry& t) OVRIN_REQUIRES(c.s.mu) {
  // Counts each finish call for the task, including those refused below; progressCalls, in
  // contrast, counts accepted calls only.
  t.rec.finishCalls++;
  c.s.dirty = true;
  auto o = wire::DecodeOutcome(c.body);
  if (!o) return c.refuse(422, o.error().Text());
  if (t.rec.outcome) {
    // A finish answered with success is not sent again.
    if (*t.rec.outcome == *o) return c.refuse(409, "the task was finished before with the same outcome");
    return c.refuse(409, "the task was finished before with another outcome");
  }
  // Setting the outcome closes the task: later progress, pictures and GitHub token requests get
  // 409, the task token gets 401, its open questions leave the approvals list, and the machine has
  // a slot free for another claim.
  t.rec.outcome = *o;
  t.ended_at = std::chrono::system_clock::now();
  return NoContent();
}

Answer mintToken(Call& c, TaskEntry& t) OVRIN_REQUIRES(c.s.mu) {
  if (t.rec.outcome) return c.refuse(409, "a GitHub token was asked for after the task was finished");
  if (auto bad = wire::Check(c.body, {{"repository", Type::String}}, "the GitHub token request"))
    return c.refuse(422, *bad);
  if (t.rec.task.Isolated) return c.refuse(403, "an isolated task gets no GitHub access");
  std::string repo = c.body["repository"];
  // The whole text has to match, so "a/b/c" and "/b" fail. Only the owner is captured, because
  // access is granted by owner and not by single repository.
  static const RE2 shape("([A-Za-z0-9_.-]+)/[A-Za-z0-9_.-]+");
  std::string owner;
  if (!RE2::FullMatch(repo, shape, &owner))
    return c.refuse(422, fmt::format("{} is not owner/repo", base::Quote(repo)));
  bool allowed = false;
  // Letter case does not matter: "Acme" in the task's list admits "acme/site". An empty list
  // admits nothing.
  for (auto& o : t.rec.task.GitHubOwners) allowed = allowed || base::EqualFoldASCII(o, owner);
  if (!allowed) return Message(403, fmt::format("this task may not reach {}", repo));
  // Nothing is generated here: the answer carries the token the service holds at the moment, with
  // an expiry counted from now. Refused requests change neither the counter nor the list of
  // repositories.
  c.s.githubMints++;
  t.rec.repositories.push_back(repo);
  c.s.dirty = true;
  return Data({{"token", c.s.githubToken},
               {"expires_at", wire::FormatTime(std::chrono::system_clock::now() + c.s.githubTtl)},
               {"repository", repo}});
}

Answer devices(Call& c) OVRIN_REQUIRES(c.s.mu) {
  if (auto bad = wire::Check(c.body, {{"devices", Type::List}}, "the device report")) return c.refuse(422, *bad);
  // Collected aside first, so one bad device refuses the whole report and the old list stays. An
  // accepted report replaces the list rather than adding to it; an empty one clears it.
  std::vector<api::Device> list;
  for (const json& j : c.body["devices"]) {
    auto d = wire::DecodeDevice(j);
    if (!d) return c.refuse(422, d.error().Text());
    list.push_back(*d);
  }
  c.machine->devices = std::move(list);
  c.machine->deviceReports++;
  c.s.dirty = true;
  return NoContent();
}

Answer listApprovals(Call& c) OVRIN_REQUIRES(c.s.mu) {
  json list = json::array();
  for (auto& [id, a] : c.s.approvals) {
    auto t = c.s.tasks.find(a.task);
    // Listed are only questions still pending, for this machine's tasks that have no outcome. A
    // question left open when its task finishes disappears from the list without being answered.
    if (a.status != "pending" || t == c.s.tasks.end() || t->second.machine != c.machine->id || t->second.rec.outcome)
      continue;
    list.push_back({{"id", a.id},
                    {"task_id", a.task},
                    {"prompt", t->second.rec.task.Prompt},
                    {"folder", t->second.rec.task.Folder},
                    {"tool", a.tool},
                    {"input", a.input}});
  }
  return Data(std::move(list));
}

Answer answer(Call& c) OVRIN_REQUIRES(c.s.mu) {
  if (auto bad = wire::Check(c.body, {{"approve", Type::Bool}}, "the answer")) return c.refuse(422, *bad);
  auto a = c.s.approvals.find(c.id);
  if (a == c.s.approvals.end()) return Message(404, "no such question");
  auto t = c.s.tasks.find(a->second.task);
  // Another machine's question gets the same answer as an unknown one, so its existence is not
  // revealed.
  if (t == c.s.tasks.end() || t->second.machine != c.machine->id) return Message(404, "no such question");
  // The question was found above, so false can only mean that it is no longer pending, for example
  // because AnswerApproval came first.
  if (!c.s.answerLocked(c.id, c.body["approve"].get<bool>())) return Message(409, "the question was answered already");
  return NoContent();
}

Answer ask(Call& c) OVRIN_REQUIRES(c.s.mu) {
  if (auto bad = wire::Check(c.body, {{"tool_use_id", Type::String}, {"tool", Type::String}, {"input", Type::String}},
                             "the question"))
    return c.refuse(422, *bad);
  std::string key = c.body["tool_use_id"], tool = c.body["tool"], input = c.body["input"];
  if (key.empty() || tool.empty() || input.empty())
    return c.refuse(422, "a question needs a \"tool_use_id\", a \"tool\" and an \"input\"");
  // Asking again with the same "tool_use_id" within a task makes no second question: it returns
  // the first one with its present status, even if the tool or input differ now. Two tasks may use
  // the same key independently.
  for (auto& [id, a] : c.s.approvals) {
    if (a.task == c.task->rec.task.ID && a.key == key) return Data({{"id", a.id}, {"status", a.status}});
  }
  ApprovalRecord a{c.s.nextApproval++, c.task->rec.task.ID, key, tool, input, "pending"};
  c.s.approvals.emplace(a.id, a);
  c.s.dirty = true;
  return Data({{"id", a.id}, {"status", a.status}});
}

Answer asked(Call& c) OVRIN_REQUIRES(c.s.mu) {
  // The task asks here again until the status is no longer "pending". A task sees its own
  // questions only.
  auto a = c.s.approvals.find(c.id);
  if (a == c.s.approvals.end() || a->second.task != c.task->rec.task.ID) return Message(404, "no such question");
  return Data({{"id", a->second.id}, {"status", a->second.status}});
}

}  // namespace

// Works in a fixed order: endpoint and method, headers, token, body, then the handler. A request
// wrong in several ways gets the answer of the first check it fails, so a bad token gives 401 even
// when the body is broken as well.
Answer Service::Impl::runnerLocked(const Incoming& in, std::string_view sub) {
  Call c{*this, in};
  c.s.mu.AssertHeld();  // c.s is this service, whose mu is held: the analysis cannot tell
  const Route* route = nullptr;
  std::vector<std::string> allowed;
  // Does not stop at the first match, because the 405 answer needs the methods of all the rows
  // that fit the path: a POST to "" gets "Allow: PUT, DELETE".
  for (const Route& r : routes()) {
    std::string num;
    // FullMatch fails when it is asked for more groups than the pattern has, so patterns without a
    // group are matched without num.
    bool hit = r.re->NumberOfCapturingGroups() > 0 ? RE2::FullMatch(sub, *r.re, &num) : RE2::FullMatch(sub, *r.re);
    if (!hit) continue;
    allowed.push_back(r.method);
    if (r.method != in.method) continue;
    route = &r;
    int64_t v = 0;
    // The pattern admits any count of digits. "/tasks/99999999999999999999/finish" matches, but
    // the number does not fit, so the identifier stays -1 instead of being cut to some other
    // task's number.
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (!num.empty() && ec == std::errc() && p == num.data() + num.size()) c.id = v;
  }
  if (!route) {
    if (allowed.empty()) return c.refuse(404, "there is no such endpoint");
    Answer a = c.refuse(405, fmt::format("{} is not allowed here", in.method));
    a.headers.emplace_back("Allow", base::Join(allowed, ", "));
    return a;
  }

  if (in.Header("Accept") != "application/json") return c.refuse(400, "the Accept header must be application/json");
  if (in.Header("User-Agent") != "ovrin-runner") return c.refuse(400, "the User-Agent header must be ovrin-runner");
  std::string want = route->body == Body::Octet ? "application/octet-stream" : "application/json";
  if (mediaType(in.Header("Content-Type")) != want) return c.refuse(400, "the Content-Type header must be " + want);
  if (!in.query.empty() && route->op != Op::Picture) return c.refuse(400, "this endpoint takes no query");

  std::string auth = in.Header("Authorization");
  if (route->auth == Auth::None) {
    if (!auth.empty()) return c.refuse(400, "pairing requests carry no token");
  } else {
    if (auth.empty()) return c.refuse(401, "a token is needed");
    // Length 7 is "Bearer " with nothing after it.
    if (!base::StartsWith(auth, "Bearer ") || auth.size() == 7)
      return c.refuse(401, "the Authorization header must be Bearer and a token");
    std::string digest = Digest(std::string_view(auth).substr(7));
    // Both tables are searched whichever kind is needed. A token of the wrong kind is a runner's
    // mistake and is recorded as a violation, while a token in neither table gets a plain 401.
    auto m = machineByDigest.find(digest);
    auto t = taskByDigest.find(digest);
    if (route->auth == Auth::Runner) {
      if (m == machineByDigest.end()) {
        if (t != taskByDigest.end()) return c.refuse(401, "a task token was sent where the runner token belongs");
        return Message(401, "this machine is not paired");
      }
      c.machine = &machines.at(m->second);
      if (c.machine->revoked) return Message(401, "this machine is not paired");
      // Reached only with a valid token of a machine that is still paired. It counts as seen even
      // if the body is refused further down.
      c.machine->lastSeen = base::Clock::now();
      c.machine->lastSeenWall = std::chrono::system_clock::now();
    } else {
      if (t == taskByDigest.end()) {
        if (m != machineByDigest.end()) return c.refuse(401, "the runner token was sent where a task token belongs");
        return Message(401, "this task token is not valid");
      }
      c.task = &tasks.at(t->second);
      auto owner = machines.find(c.task->machine);
      // A task token works from the claim until the outcome, and only while the owning machine
      // exists and is not revoked.
      if (!c.task->rec.claimed || c.task->rec.outcome || owner == machines.end() || owner->second.revoked)
        return Message(401, "this task token is not valid any more");
    }
  }

  if (route->body == Body::None && !in.body.empty()) return c.refuse(400, "this endpoint takes no body");
  if (route->body == Body::Json) {
    // Parsing without exceptions: broken text yields a discarded value. Any well-formed JSON
    // passes here, even a bare number; the handlers check its shape.
    c.body = json::parse(in.body, nullptr, false);
    if (c.body.is_discarded()) return c.refuse(400, "the body is not JSON");
  }

  switch (route->op) {
    case Op::StartPairing: return startPairing(c);
    case Op::AwaitPairing: return awaitPairing(c);
    case Op::Describe: return describe(c);
    case Op::Unpair: return unpair(c);
    case Op::Claim: return claim(c);
    case Op::Devices: return devices(c);
    case Op::Approvals: return listApprovals(c);
    case Op::Answer: return answer(c);
    case Op::Ask: return ask(c);
    case Op::Asked: return asked(c);
    case Op::Relay: return relay->OpenLocked(*this, c.machine->id);
    case Op::Terminal: return relay->ClaimLocked(*this, in, c.machine->id);
    case Op::Progress:
    case Op::Picture:
    case Op::Finish:
    case Op::GitHubToken: {
      TaskEntry* t = ownTask(c);
      if (!t) return Message(404, "no such task");
      // Set before the handler runs, so even a refused call keeps the task from counting as lost
      // in claim.
      t->lastContact = base::Clock::now();
      if (route->op == Op::Progress) return progress(c, *t);
      if (route->op == Op::Picture) return picture(c, *t);
      if (route->op == Op::Finish) return finish(c, *t);
      return mintToken(c, *t);
    }
  }
  return Message(500, "unhandled endpoint");
}

// Marks the events of a progress request as ones a later batch may skip, as refuseBatch does, but
// without running progress() or checking a token. Sequence numbers the task has already passed are
// ignored.
void Service::Impl::noteRefusedProgressLocked(const Incoming& in) {
  static const RE2 progressPath("/api/v1/runner/tasks/(\\d+)/progress");
  int64_t id = 0;
  // Matches the full path, prefix included, unlike the routes. A number too large for int64_t
  // makes the match fail, so the request is ignored.
  if (in.method != "POST" || !RE2::FullMatch(in.path, progressPath, &id)) return;
  auto t = tasks.find(id);
  json body = json::parse(in.body, nullptr, false);
  // Nothing has checked this body yet, so its shape is tested before the loop relies on it.
  if (t == tasks.end() || !body.is_object() || !body.contains("events") || !body["events"].is_array()) return;
  for (const json& e : body["events"]) {
    if (auto n = sequenceOf(e); n && *n >= t->second.nextSequence) t->second.refused.insert(*n);
  }
}

}  // namespace ovrin::devservice
