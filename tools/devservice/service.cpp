// The Service's in-process interface and the operations shared by the runner
// API, the control API and the pages.
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/crypto.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "tools/devservice/impl.h"
#include "tools/devservice/net.h"
#include "tools/devservice/relay.h"
#include "tools/devservice/wire.h"

namespace ovrin::devservice {

namespace {

// Takes the first header of that name, ignoring letter case. A missing header and an empty one
// both give "", so callers cannot tell them apart.
std::string headerOf(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (auto& [k, v] : headers)
    if (base::EqualFoldASCII(k, name)) return v;
  return "";
}

}  // namespace

std::string Request::Header(std::string_view name) const { return headerOf(headers, name); }
std::string Incoming::Header(std::string_view name) const { return headerOf(headers, name); }

// Compact output. Bytes that are not valid UTF-8 are replaced; by default the library would throw
// on them, and request data can end up in an answer.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
Answer Message(int status, std::string_view text) {
  return Answer{status, Dump(json{{"message", base::ValidUTF8(text)}})};
}
Answer Data(json data) { return Answer{200, Dump(json{{"data", std::move(data)}})}; }
Answer NoContent() { return Answer{204, ""}; }

// Blanks the key's value and leaves the other parts in place: "task=3&key=ab" becomes
// "task=3&key=[redacted]".
std::string RedactKey(std::string_view query) {
  std::vector<std::string> parts = base::Split(query, '&');
  for (auto& p : parts) {
    if (base::StartsWith(p, "key=")) p = "key=[redacted]";
  }
  return base::Join(parts, "&");
}

// The hex SHA-256 by which machineByDigest and taskByDigest are keyed. Adding and looking up must
// both go through it, or a token would not be found.
std::string Digest(std::string_view token) { return base::Hex(base::Sha256(token)); }
// The prefix followed by 40 hex digits, from 20 random bytes.
std::string NewToken(std::string_view prefix) { return std::string(prefix) + base::Hex(base::RandomBytes(20)); }

// The GitHub fields are read from opt, not from the moved-from parameter. Members are initialised
// in the order they are declared, so opt has to stay declared before both.
Service::Impl::Impl(Options o) : opt(std::move(o)), githubToken(opt.githubToken), githubTtl(opt.githubTtl) {
  relay = std::make_unique<Relay>(*this);
  // A failing test can show what its service saw: OVRIN_DEVSERVICE_LOG=1.
  if (!opt.log && base::proc::Getenv("OVRIN_DEVSERVICE_LOG") == "1")
    opt.log = [](std::string_view line) { base::Logf("devservice: {}", line); };
}
// Defined here because destroying the relay needs the complete type, which relay.h provides.
Service::Impl::~Impl() = default;

Answer Service::Impl::handleLocked(const Incoming& in) {
  std::string_view path = in.path;
  // Compared with a slash added, so that a longer name that merely begins with the prefix is not
  // taken for the runner API. Runner requests leave here, before the loopback, host and key
  // checks; they are checked by token instead.
  if (path == kPrefix || base::StartsWith(path, std::string(kPrefix) + "/"))
    return runnerLocked(in, path.substr(kPrefix.size()));
  // The control API and the pages act for the user (they queue tasks that
  // run agents), so they answer only loopback peers, only under a loopback
  // host name (no DNS rebinding) and never to another site's page.
  if (!in.loopback) return Message(403, "this answers only on loopback");
  std::string host = in.Header("Host");
  // Cuts at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]".
  // A name without a colon is kept whole.
  std::string hostName = host.substr(0, host.rfind(':'));
  if (hostName != "127.0.0.1" && hostName != "localhost" && hostName != "[::1]")
    return Message(403, "this answers only under a loopback host name");
  std::string origin = in.Header("Origin");
  // Compared with the host including its port, so a page served from another port of this computer
  // counts as another site. A request without an Origin header goes on to the key check.
  if (!origin.empty() && origin != "http://" + host) return Message(403, "requests from other sites are refused");
  // An empty result means the key was right and the request goes on; otherwise it holds the
  // finished answer, which may be a redirect rather than a refusal.
  if (auto refused = keyLocked(in)) return *refused;
  // The slash stays on what is passed along: "/_control/x" arrives as "/x".
  if (base::StartsWith(path, "/_control/")) return controlLocked(in, path.substr(std::string_view("/_control").size()));
  if (path == "/terminal" || base::StartsWith(path, "/terminal/")) return relay->PageLocked(*this, in);
  return pageLocked(in);
}

namespace {

// Compares without stopping at the first difference.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Each differing byte leaves at least one bit set in diff, and no later byte can clear it. The
  // loop therefore runs over the full length wherever the difference lies.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of the cookie of that name, or "".
std::string cookieValue(const Incoming& in, std::string_view name) {
  for (auto& [k, v] : in.headers) {
    if (!base::EqualFoldASCII(k, "Cookie")) continue;
    for (auto& part : base::Split(v, ';')) {
      std::string_view p = base::TrimSpace(part);
      // The "=" must follow the name directly. Otherwise a search for "ovrin_key_80" would also
      // accept the cookie "ovrin_key_8080", which belongs to a service on another port.
      if (p.size() > name.size() && base::StartsWith(p, name) && p[name.size()] == '=')
        return std::string(p.substr(name.size() + 1));
    }
  }
  return "";
}

// The query without its key=… part.
std::string withoutKey(std::string_view query) {
  // Empty parts go too, so "a=1&&key=x&b=2" becomes "a=1&b=2".
  std::vector<std::string> kept;
  for (auto& part : base::Split(query, '&')) {
    if (!part.empty() && !base::StartsWith(part, "key=")) kept.push_back(part);
  }
  return base::Join(kept, "&");
}

const char* kKeyPage =
    "This page of the development service needs its key. Open the address that scripts/run printed (the tasks "
    "page, ending in ?key=...): this browser then keeps the key until the service is started again.\n";

}  // namespace

// Returns nothing when the header or the cookie holds the key. Otherwise a GET with the key in its
// address is redirected with the cookie set, and what remains is refused.
std::optional<Answer> Service::Impl::keyLocked(const Incoming& in) {
  if (sameSecret(in.Header("X-Ovrin-Key"), key) || sameSecret(cookieValue(in, cookie), key)) return std::nullopt;
  // The address scripts/run prints: the key goes into a cookie of this
  // service's own, and the page is asked for again without it.
  if (auto brought = wire::QueryValue(in.query, "key"); brought && in.method == "GET") {
    // A wrong key gets its own message, so that someone opening an address from an earlier start
    // can see what is the matter.
    if (!sameSecret(*brought, key)) return Message(403, "the key in the address is not this service's");
    std::string rest = withoutKey(in.query);
    // 303 makes the browser ask again with GET, at the address without the key, so the key does
    // not remain in the address bar.
    Answer a{303, "", "text/plain", {}};
    a.headers = {{"Location", in.path + (rest.empty() ? "" : "?" + rest)},
                 // Lax: sent when the user follows a link here (from the
                 // terminal, or the page scripts/run opens); never with
                 // another site's POST, which the Origin check refuses too.
                 {"Set-Cookie", cookie + "=" + key + "; Path=/; HttpOnly; SameSite=Lax"},
                 {"Cache-Control", "no-store"},
                 {"Referrer-Policy", "no-referrer"}};
    return a;
  }
  // Control calls and posts come from programs or scripts and get a JSON message; a page opened
  // without the key gets the text that explains where to find the address.
  if (base::StartsWith(in.path, "/_control/") || in.method != "GET") {
    return Message(403, "the development service's key is missing or wrong");
  }
  Answer a{403, kKeyPage, "text/plain; charset=utf-8", {{"X-Content-Type-Options", "nosniff"}}};
  return a;
}

void Service::Impl::violateLocked(const Incoming& in, std::string_view text) {
  // Without a method there is no endpoint to name, so the entry is marked as a matter of HTTP
  // itself.
  if (in.method.empty()) {
    violations.push_back(fmt::format("HTTP: {}", text));
    return;
  }
  std::string path = in.path;
  if (base::StartsWith(path, kPrefix)) path = path.substr(kPrefix.size());
  // The prefix is left out to keep entries short: "POST /tasks/claim: a token is needed". The
  // API's root has nothing left after the prefix and is shown as "".
  violations.push_back(fmt::format("{} {}: {}", in.method, path.empty() ? "\"\"" : path, text));
}

void Service::Impl::logRequestLocked(const Incoming& in, int status) {
  // Keeps the log bounded by dropping the oldest request. Bodies are cut as well, so a recorded
  // body may be shorter than the one received.
  if (requests.size() >= kRequestLogLimit) requests.pop_front();
  requests.push_back(Request{in.method, in.path, in.query, in.headers, in.body.substr(0, kLoggedBody), status});
}

// Hands out the first injected fault that fits, in the order they were added, and uses up one of
// its counts. Only runner API paths can get one.
std::optional<Fault> Service::Impl::takeFaultLocked(const Incoming& in) {
  std::string_view path = in.path;
  if (path != kPrefix && !base::StartsWith(path, std::string(kPrefix) + "/")) return std::nullopt;
  std::string_view sub = path.substr(kPrefix.size());
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    const Fault& f = it->fault;
    if (!f.method.empty() && f.method != in.method) continue;
    // A pattern may be written for the full path or for the part after the prefix; either has to
    // match as a whole.
    if (!RE2::FullMatch(path, *it->re) && !RE2::FullMatch(sub, *it->re)) continue;
    // Copied because f refers into the list entry, which the next line may erase. A fault with
    // count 2 is served twice: the first time leaves 1, the second reaches 0 and removes it.
    Fault taken = f;
    if (--it->fault.count <= 0) faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

// The token is created here and kept in the entry; the pointer is for callers that want it at
// once, and may be null.
int64_t Service::Impl::addMachineLocked(const std::string& name, const std::string& platform, std::string* token) {
  MachineEntry m;
  m.id = nextMachine++;
  m.token = NewToken("ovr_");
  m.digest = Digest(m.token);
  m.name = name;
  m.platform = platform;
  if (token) *token = m.token;
  // Without this entry the token would not be recognised, since requests and machineByTokenLocked
  // search by digest. It has to be written before the entry is moved away below.
  machineByDigest[m.digest] = m.id;
  int64_t id = m.id;
  machines.emplace(id, std::move(m));
  dirty = true;
  return id;
}

int64_t Service::Impl::enqueueLocked(int64_t machine, api::Task t) {
  // A wanted number is kept when it is free. With nextTask 5, asking for 9 gives 9 and moves
  // nextTask to 10; asking for a free 3 gives 3 and leaves it at 5.
  if (t.ID == 0 || tasks.count(t.ID)) t.ID = nextTask;
  nextTask = std::max(nextTask, t.ID + 1);
  // Depends on the final number, so it comes after the number is settled: a task without a thread
  // starts one of its own.
  if (t.ThreadID == 0) t.ThreadID = t.ID;
  if (t.Token.empty()) t.Token = NewToken("ovt_");
  // The address is unknown until Start has run; for a task queued earlier, claim fills this in.
  if (t.MCPURL.empty() && !url.empty()) t.MCPURL = url + "/mcp/" + std::to_string(t.ID);
  TaskEntry e;
  e.machine = machine;
  e.tokenDigest = Digest(t.Token);
  e.rec.task = std::move(t);
  auto m = machines.find(machine);
  // With an unknown machine the task is still stored and can be looked up, but it enters no queue,
  // so no claim hands it out.
  if (m != machines.end()) {
    e.rec.machine = m->second.token;
    m->second.queue.push_back(e.rec.task.ID);
  }
  taskByDigest[e.tokenDigest] = e.rec.task.ID;
  int64_t id = e.rec.task.ID;
  tasks.emplace(id, std::move(e));
  dirty = true;
  return id;
}

// Finds revoked machines as well; a caller to whom that matters has to look at the flag.
MachineEntry* Service::Impl::machineByTokenLocked(const std::string& token) {
  auto it = machineByDigest.find(Digest(token));
  return it == machineByDigest.end() ? nullptr : &machines.at(it->second);
}

bool Service::Impl::confirmLocked(const std::string& user_code, bool confirm) {
  for (auto& p : pairings) {
    // A pairing can be settled once, and only in time; a second answer, a late one and an unknown
    // code all return false. The machine is not made here but in awaitPairing, when the runner
    // collects its token.
    if (p.user_code != user_code || p.state != PairingEntry::Waiting || base::Clock::now() > p.expires) continue;
    p.state = confirm ? PairingEntry::Confirmed : PairingEntry::Declined;
    return true;
  }
  return false;
}

// The first answer stands: once the status has left "pending", further calls return false and
// change nothing. The runner's endpoint and AnswerApproval both end up here.
bool Service::Impl::answerLocked(int64_t id, bool approve) {
  auto a = approvals.find(id);
  if (a == approvals.end() || a->second.status != "pending") return false;
  a->second.status = approve ? "approved" : "denied";
  dirty = true;
  return true;
}

TaskRecord Service::Impl::recordLocked(const TaskEntry& t) const {
  TaskRecord r = t.rec;
  auto m = machines.find(t.machine);
  // Looked up afresh for each copy, so the record names the machine by the token in the table, or
  // "" when there is no such machine.
  r.machine = m == machines.end() ? "" : m->second.token;
  return r;
}

Service::Service(Options o) : impl_(std::make_shared<Impl>(std::move(o))) {}

Service::~Service() { Stop(); }

base::Result<void> Service::Start() {
  if (impl_->net) return base::Fail("the service is started already");
  if (!impl_->opt.stateFile.empty()) {
    // Loaded before the service listens, so that no request meets a half-loaded state.
    if (auto r = impl_->load(); !r) return r;
  }
  auto net = std::make_unique<Net>(*impl_);
  if (auto r = net->Listen(impl_->opt.address); !r) return r;
  {
    // Has to sit between Listen and Run: the address, with its port, is known only after Listen,
    // and once Run is called requests may come in that need the key and cookie name.
    base::MutexLock l(impl_->mu);
    impl_->url = net->URL();
    impl_->key = base::Hex(base::RandomBytes(20));
    // Browsers share cookies between all the ports of a host, so the port is made part of the
    // name: an address ending in ":8080" gives "ovrin_key_8080". Two services on one computer then
    // do not overwrite each other's key.
    impl_->cookie = "ovrin_key_" + impl_->url.substr(impl_->url.rfind(':') + 1);
  }
  net->Run(std::max(1, impl_->opt.threads));
  // Kept only once everything has worked, so after a failed Start the method can be called again.
  impl_->net = std::move(net);
  return base::Ok();
}

void Service::Stop() {
  // A second call finds no net and does nothing, which lets the destructor call this whether or
  // not the service was stopped before.
  if (impl_->net) impl_->net->Stop();
  impl_->net.reset();
}

Relay& Service::Terminals() { return *impl_->relay; }

std::string Service::URL() const {
  base::MutexLock l(impl_->mu);
  return impl_->url;
}

std::string Service::Key() const {
  base::MutexLock l(impl_->mu);
  return impl_->key;
}

// The address that brings a browser in: keyLocked turns the key in it into a cookie.
std::string Service::PagesURL() const {
  base::MutexLock l(impl_->mu);
  return impl_->url + "/app/tasks?key=" + impl_->key;
}

std::optional<std::string> Service::PendingUserCode() const {
  base::MutexLock l(impl_->mu);
  // Searches from the newest pairing back, so when several are waiting the one started last is
  // returned; settled and expired ones are passed over.
  for (auto it = impl_->pairings.rbegin(); it != impl_->pairings.rend(); ++it) {
    if (it->state == PairingEntry::Waiting && base::Clock::now() <= it->expires) return it->user_code;
  }
  return std::nullopt;
}

bool Service::ConfirmPairing(const std::string& user_code) {
  return impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) { return impl_->confirmLocked(user_code, true); });
}

bool Service::DeclinePairing(const std::string& user_code) {
  return impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) { return impl_->confirmLocked(user_code, false); });
}

std::string Service::AddMachine(const std::string& name) {
  std::string token;
  // The platform stays empty, as no runner has reported one. Such a machine skips pairing
  // altogether, and its name is not made unique.
  impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) { impl_->addMachineLocked(name, "", &token); });
  return token;
}

void Service::RevokeMachine(const std::string& token) {
  impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) {
    if (MachineEntry* m = impl_->machineByTokenLocked(token)) {
      m->revoked = true;
      impl_->dirty = true;
    }
  });
}

std::vector<MachineRecord> Service::Machines() const {
  base::MutexLock l(impl_->mu);
  std::vector<MachineRecord> out;
  for (auto& [id, m] : impl_->machines) out.push_back({m.id, m.token, m.name, m.platform, m.revoked});
  return out;
}

int64_t Service::Enqueue(const std::string& machine_token, api::Task t) {
  return impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) {
    MachineEntry* m = impl_->machineByTokenLocked(machine_token);
    // With an unknown token the machine is 0, which awaitPairing also uses for "none yet"; the
    // task is then stored without being queued.
    return impl_->enqueueLocked(m ? m->id : 0, std::move(t));
  });
}

bool Service::RequestStop(int64_t task) {
  return impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) {
    auto t = impl_->tasks.find(task);
    if (t == impl_->tasks.end()) return false;
    // Only sets a flag. The runner learns of it in the answer to its next accepted progress call,
    // and the task goes on until it reports an outcome.
    t->second.rec.stop = true;
    impl_->dirty = true;
    return true;
  });
}

std::optional<TaskRecord> Service::Task(int64_t id) const {
  base::MutexLock l(impl_->mu);
  auto t = impl_->tasks.find(id);
  if (t == impl_->tasks.end()) return std::nullopt;
  return impl_->recordLocked(t->second);
}

std::vector<TaskRecord> Service::Tasks() const {
  base::MutexLock l(impl_->mu);
  std::vector<TaskRecord> out;
  for (auto& [id, t] : impl_->tasks) out.push_back(impl_->recordLocked(t));
  return out;
}

// Runs pred without the lock, because conditions such as the one in WaitOutcome call methods that
// take it themselves.
bool Service::WaitFor(const std::function<bool()>& pred, base::Duration timeout) const {
  const auto deadline = base::DeadlineAfter(timeout);
  for (;;) {
    uint64_t seen;
    {
      base::MutexLock l(impl_->mu);
      // Read before pred runs, so that no change is missed: if generation goes from 7 to 8 while
      // pred is looking at the old state, the loop below sees the difference and does not sleep.
      seen = impl_->generation;
    }
    if (pred()) return true;
    base::MutexLock l(impl_->mu);
    while (impl_->generation == seen) {
      if (!impl_->changed.WaitUntil(impl_->mu, deadline) && impl_->generation == seen) {
        // Time is up: the lock is released before pred is called, and one last look decides the
        // result.
        l.Unlock();
        return pred();
      }
    }
  }
}

std::optional<api::Outcome> Service::WaitOutcome(int64_t id, base::Duration timeout) const {
  std::optional<api::Outcome> out;
  WaitFor(
      [&] {
        auto t = Task(id);
        // The outcome is kept by the condition itself, so it need not be fetched again after the
        // wait. On timeout the result stays empty.
        if (t && t->outcome) out = t->outcome;
        return out.has_value();
      },
      timeout);
  return out;
}

std::vector<Picture> Service::Pictures(int64_t task) const {
  base::MutexLock l(impl_->mu);
  std::vector<Picture> out;
  for (auto& [id, p] : impl_->pictures)
    if (p.pic.task == task) out.push_back(p.pic);
  return out;
}

std::optional<api::Machine> Service::Description(const std::string& token) const {
  base::MutexLock l(impl_->mu);
  MachineEntry* m = impl_->machineByTokenLocked(token);
  // An unknown token and a machine that has not described itself yet both give an empty result.
  return m ? m->description : std::nullopt;
}

int Service::Describes(const std::string& token) const {
  base::MutexLock l(impl_->mu);
  MachineEntry* m = impl_->machineByTokenLocked(token);
  // Counts accepted descriptions only; an unknown token gives 0, as in DeviceReports.
  return m ? m->describes : 0;
}

std::vector<api::Device> Service::Devices(const std::string& token) const {
  base::MutexLock l(impl_->mu);
  MachineEntry* m = impl_->machineByTokenLocked(token);
  return m ? m->devices : std::vector<api::Device>{};
}

int Service::DeviceReports(const std::string& token) const {
  base::MutexLock l(impl_->mu);
  MachineEntry* m = impl_->machineByTokenLocked(token);
  return m ? m->deviceReports : 0;
}

std::vector<ApprovalRecord> Service::Approvals() const {
  base::MutexLock l(impl_->mu);
  std::vector<ApprovalRecord> out;
  for (auto& [id, a] : impl_->approvals) out.push_back(a);
  return out;
}

bool Service::AnswerApproval(int64_t id, bool approve) {
  return impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) { return impl_->answerLocked(id, approve); });
}

std::vector<std::string> Service::Violations() const {
  base::MutexLock l(impl_->mu);
  return impl_->violations;
}

void Service::ClearViolations() {
  impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) { impl_->violations.clear(); });
}

void Service::InjectFault(Fault f) {
  // Compiled before the lock is taken. Quiet stops RE2 from logging a bad pattern itself; it is
  // reported below and the fault is dropped, so takeFaultLocked meets valid patterns only.
  auto re = std::make_shared<re2::RE2>(f.path, re2::RE2::Quiet);
  if (!re->ok()) {
    base::Logf("devservice: the fault pattern {} is not valid: {}", base::Quote(f.path), re->error());
    return;
  }
  // takeFaultLocked hands a fault out before it lowers the count, so one with count 0 would
  // otherwise still be served once.
  if (f.count <= 0) return;
  impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) { impl_->faults.push_back({std::move(f), std::move(re)}); });
}

void Service::ClearFaults() {
  impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) { impl_->faults.clear(); });
}

size_t Service::FaultsLeft() const {
  base::MutexLock l(impl_->mu);
  // Counts the entries, not the uses left: a single fault with count 3 is 1 here until its last
  // use.
  return impl_->faults.size();
}

std::vector<Request> Service::Requests() const {
  base::MutexLock l(impl_->mu);
  // A copy, oldest request first, so it stays as it is while new requests come in.
  return {impl_->requests.begin(), impl_->requests.end()};
}

void Service::ClearRequests() {
  impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) { impl_->requests.clear(); });
}

void Service::SetGitHubToken(std::string token, std::chrono::seconds ttl) {
  impl_->Mutate([&]() OVRIN_REQUIRES(impl_->mu) {
    // Applies to later requests only; a token already handed out keeps the expiry it was given.
    impl_->githubToken = std::move(token);
    impl_->githubTtl = ttl;
  });
}

int Service::GitHubMints() const {
  base::MutexLock l(impl_->mu);
  return impl_->githubMints;
}

}  // namespace ovrin::devservice
