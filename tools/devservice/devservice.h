// The local development service: a strict stand-in for the Ovrin service's
// runner API ("/api/v1/runner"), served over HTTP/1.1 on loopback. Integration
// tests start one in-process and drive it from both sides: the runner code
// under test talks to URL() as it would to the real service, the test uses the
// methods below (or the JSON control API under "/_control/") to confirm
// pairings, queue tasks, stop them, answer permission questions, inject faults
// and read back everything the runner sent. The `ovrin-devservice` program
// serves the same thing for `scripts/run`.
//
// Everything but the runner's API acts for the user (the control API queues
// tasks that run agents as the user), so it answers only loopback peers that
// bring this start's key (Key()); a request without it gets 403.
//
// The service is strict: a request with a wrong method, missing headers, a
// wrong content type, a body that is not the record the endpoint takes, an
// unknown or revoked token, or a state transition the real service would
// refuse is answered with a 4xx status and {"message": …}, and the protocol
// faults among them are recorded as Violations() so that a test can assert
// that none happened. A request whose HTTP framing is wrong (Content-Length
// twice or beside a Transfer-Encoding, a bad chunk, a header over 64 KiB) is
// answered 400 or 431 and its connection closed, and recorded the same way.
//
//   devservice::Service svc;
//   ASSERT_TRUE(svc.Start());
//   std::string token = svc.AddMachine("mac");
//   int64_t id = svc.Enqueue(token, api::Task{.Prompt = "fix it"});
//   ... run the runner against svc.URL() with token ...
//   auto outcome = svc.WaitOutcome(id, 5s);
//   EXPECT_TRUE(svc.Violations().empty());
//
// Every method may be called from any thread, also while requests are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace ovrin::devservice {

class Relay;

struct Options {
  // host:port to listen on; port 0 picks a free port.
  std::string address = "127.0.0.1:0";
  // Where state is saved on every change and loaded at start; "" keeps it in memory only.
  std::string stateFile;
  // What the GitHub token endpoint hands out, and for how long it is valid.
  std::string githubToken = "ghs_devtoken";
  std::chrono::seconds githubTtl{3600};
  // The account a pairing reports.
  std::string account = "dev@example.com";
  // "interval" and "expires_in" of a started pairing; a pairing not confirmed
  // within pairingTtl answers 410.
  int pairingInterval = 1;
  std::chrono::milliseconds pairingTtl{std::chrono::seconds(600)};
  // A claimed task that has not been heard of for this long is taken as lost
  // (its runner went away): it no longer counts among the machine's tasks in
  // progress, of which a machine has at most 3.
  std::chrono::milliseconds taskLostAfter{std::chrono::seconds(60)};
  // A machine counts as online, on the pages, while its runner was heard
  // from this recently (an idle runner asks for a task every 5 seconds), and
  // as taking tasks while it asked for one this recently.
  std::chrono::milliseconds onlineWithin{std::chrono::seconds(15)};
  // io_context threads serving connections.
  int threads = 2;
  // Called with one line per request served ("POST /api/v1/runner/tasks/claim 204 0.2ms"),
  // on a serving thread. When empty and OVRIN_DEVSERVICE_LOG=1 is set, the
  // lines go to the log (standard error), which helps reading a failed test.
  std::function<void(std::string_view)> log;
};

// A fault for the next `count` requests whose method (empty: any) and path
// match. `path` is an RE2 pattern that must match the whole path without the
// query, either as requested ("/api/v1/runner/tasks/\\d+/progress") or after
// the "/api/v1/runner" prefix ("/tasks/\\d+/progress"; "" is the prefix
// itself). Faults never apply to "/_control/".
// What it does, in order: wait `delay` (without blocking other connections);
// then drop the connection without answering when `drop`; else answer
// `status` with `body` (as application/json; {"message": "injected fault"}
// when body is empty) when status is not 0; else handle the request normally.
// Note that libcurl (and so base::http) sends a request once more when a
// reused connection closes without an answer: to make one call fail with a
// dropped connection, drop 2.
struct Fault {
  std::string method;
  std::string path;
  int count = 1;
  int status = 0;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool drop = false;
};

// An uploaded picture.
struct Picture {
  int64_t id = 0;
  int64_t task = 0;
  std::string caption;  // the "name" query value, unescaped; "" when absent
  std::string bytes;
};

// Everything the service knows about one task.
struct TaskRecord {
  api::Task task;       // as handed out on claim (id, token and mcp_url filled)
  std::string machine;  // the runner token of the machine whose queue holds it
  bool claimed = false;
  bool stop = false;                  // a stop was requested; progress answers {"stop": true}
  std::vector<api::Event> events;     // accepted events, in sequence order
  std::vector<std::string> sessions;  // each distinct "session_id" received, in order
  int progressCalls = 0;              // progress requests accepted
  std::optional<api::Outcome> outcome;
  int finishCalls = 0;                    // finish requests received for the task (also refused ones)
  std::vector<int64_t> pictures;          // picture ids, in upload order
  std::vector<std::string> repositories;  // repositories GitHub tokens were minted for
};

// A permission question asked with a task token.
struct ApprovalRecord {
  int64_t id = 0;
  int64_t task = 0;
  std::string key;  // "tool_use_id"
  std::string tool;
  std::string input;
  std::string status;  // "pending", "approved" or "denied"
};

// A paired machine.
struct MachineRecord {
  int64_t id = 0;
  std::string token;  // the runner token ("" after a reload: only its digest is saved)
  std::string name;
  std::string platform;  // from the pairing ("" for AddMachine)
  bool revoked = false;
};

// One served request, as logged (the last 10,000 are kept, each with the
// first MiB of its body). `status` is the answer's status; 0 when the
// connection was dropped.
struct Request {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;
  // The first header of that name, compared ignoring case, or "".
  std::string Header(std::string_view name) const;
};

class Service {
 public:
  explicit Service(Options o = {});
  // Stops and joins every thread.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the state file (when given) and listens; URL() is valid after.
  // Fails when the address cannot be bound or the state file is unreadable.
  base::Result<void> Start();
  // Closes the listener and every connection (also those waiting in a fault's
  // delay) and joins the threads. Safe to call twice.
  void Stop();
  // "http://127.0.0.1:PORT"
  std::string URL() const;
  // This start's key: a fresh secret made at each Start, which the pages and
  // the control API need (the runner's API needs its own tokens only). A
  // browser gets it from PagesURL and keeps it in a cookie; a program sends
  // it in the X-Ovrin-Key header.
  std::string Key() const;
  // The tasks page's address with the key: what to open first in a browser.
  std::string PagesURL() const;
  // The terminal relay, where tests play the browser (relay.h).
  Relay& Terminals();

  // Pairing. The newest pairing waiting for confirmation (its user code).
  std::optional<std::string> PendingUserCode() const;
  // Confirm or decline a waiting pairing by user code; false when there is none such.
  bool ConfirmPairing(const std::string& user_code);
  bool DeclinePairing(const std::string& user_code);
  // A machine paired at once; returns its runner token.
  std::string AddMachine(const std::string& name);
  // Later requests with this token answer 401.
  void RevokeMachine(const std::string& token);
  std::vector<MachineRecord> Machines() const;

  // Queues a task for the machine. Empty id, token, mcp_url and thread_id are
  // filled (thread_id with the id). Returns the id.
  int64_t Enqueue(const std::string& machine_token, api::Task t);
  // Sets the task's stop flag; false for an unknown task.
  bool RequestStop(int64_t task);
  std::optional<TaskRecord> Task(int64_t id) const;
  std::vector<TaskRecord> Tasks() const;
  // Waits (at most timeout) until the task has an outcome; nothing on timeout.
  std::optional<api::Outcome> WaitOutcome(int64_t id, base::Duration timeout) const;
  // Waits (at most timeout) until pred() is true; pred is evaluated after
  // every change of state, without any lock held, so it may call the getters.
  bool WaitFor(const std::function<bool()>& pred, base::Duration timeout) const;

  std::vector<Picture> Pictures(int64_t task) const;
  // The machine description as last sent, and how many were sent.
  std::optional<api::Machine> Description(const std::string& token) const;
  int Describes(const std::string& token) const;
  // The devices as last reported, and how many reports were sent.
  std::vector<api::Device> Devices(const std::string& token) const;
  int DeviceReports(const std::string& token) const;

  std::vector<ApprovalRecord> Approvals() const;
  // Answers a pending question; false when unknown or answered already.
  bool AnswerApproval(int64_t id, bool approve);

  // Protocol violations seen so far, as messages ("POST /tasks/3/progress: ...").
  std::vector<std::string> Violations() const;
  void ClearViolations();

  void InjectFault(Fault f);
  void ClearFaults();
  // Faults not yet used up (a fault counts as used once a request took it).
  size_t FaultsLeft() const;

  std::vector<Request> Requests() const;
  void ClearRequests();

  // What later GitHub token requests hand out; and how many were minted.
  void SetGitHubToken(std::string token, std::chrono::seconds ttl);
  int GitHubMints() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovrin::devservice
