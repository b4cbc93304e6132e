// The client of the Ovrin service's runner API under "/api/v1/runner" and
// every record that travels on it. A Client is cheap: make one from the
// configuration whenever it is needed. Every call runs under the caller's
// Context (cancelling it ends the request at once) with an overall limit of
// 30 seconds; redirects are never followed; answers are read up to 8 MiB.
//
//   api::Client c(cfg.Server, cfg.Token);
//   auto task = c.Claim(ctx);            // Result<std::optional<Task>>
//   if (!task) { if (base::StatusOf(task.error()) == 401) ... }
//
// Errors: a transport failure has status 0; an answer outside 200-299 is an
// error whose Status() is the HTTP status and whose text is the service's
// message, or "Ovrin answered " + the status line; an answer that cannot be
// decoded is "Ovrin's answer was not understood: ..." with status 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/errtext.h"

namespace ovrin::api {

using base::Context;
using base::Error;
using base::Result;
using json = nlohmann::ordered_json;

struct Task {
  int64_t ID = 0;
  int64_t ThreadID = 0;
  std::string Prompt;
  std::string Folder;
  std::string SessionID;
  std::string Token;
  std::string MCPURL;
  std::string Program;
  std::string Kind;
  std::string Device;
  std::string File;
  std::string NewFolder;
  bool Isolated = false;
  std::vector<std::string> GitHubOwners;
  bool operator==(const Task&) const = default;
};

struct Event {
  int64_t Sequence = 0;
  std::string Kind;
  std::string Body;
  std::string Image;
  bool operator==(const Event&) const = default;
};

struct Printable {
  std::string Name;
  int64_t Size = 0;
  bool operator==(const Printable&) const = default;
};

struct Outcome {
  std::string Status;
  std::string SessionID;
  std::string Result;
  std::string Error;
  std::string Branch;
  std::string Diff;
  std::vector<Printable> Printables;
  bool operator==(const Outcome&) const = default;
};

struct Picture {
  std::string ID;
  bool operator==(const Picture&) const = default;
};

struct Folder {
  std::string Name;
  bool Git = false;
  std::string Repo;
  bool operator==(const Folder&) const = default;
};

struct Program {
  std::string ID;
  std::string Login;
  bool operator==(const Program&) const = default;
};

struct Machine {
  std::string Platform;
  std::string Version;
  std::string ClaudeLogin;
  std::vector<Folder> Folders;
  std::vector<Program> Programs;
  std::string TerminalKey;
  std::vector<std::string> Kinds;
  bool operator==(const Machine&) const = default;
};

struct Device {
  std::string Kind;
  std::string Identifier;
  std::string Name;
  std::string Model;
  bool CanPrint = false;
  std::string Status;
  std::string Job;
  std::optional<int> Progress;
  std::optional<int> RemainingMinutes;
  std::optional<int> Layer;
  std::optional<int> TotalLayers;
  std::string Error;
  bool operator==(const Device&) const = default;
};

struct Approval {
  int64_t ID = 0;
  int64_t TaskID = 0;
  std::string Prompt;
  std::string Folder;
  std::string Tool;
  std::string Input;
  bool operator==(const Approval&) const = default;
};

struct Question {
  int64_t ID = 0;
  std::string Status;
  bool operator==(const Question&) const = default;
};

struct GitHubToken {
  std::string Token;
  std::chrono::system_clock::time_point ExpiresAt;
  std::string Repository;
  bool operator==(const GitHubToken&) const = default;
};

struct Pairing {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURL;
  int64_t Interval = 0;
  int64_t ExpiresIn = 0;
  bool operator==(const Pairing&) const = default;
};

struct Paired {
  std::string Token;
  std::string Name;
  std::string Account;
  bool operator==(const Paired&) const = default;
};

struct Relay {
  std::string URL;
  std::string Ticket;
  bool operator==(const Relay&) const = default;
};

struct AskedTerminal {
  std::string ViewerKey;
  api::Task Task;
  bool operator==(const AskedTerminal&) const = default;
};

// JSON forms, exactly as on the wire: keys in field order, keys marked
// "omitted when empty" left out when empty (Device's four numbers when absent;
// 0 is sent). Machine is the Describe body: "platform", "version", "folders",
// "programs", "kinds", "claude_login", "terminal_key", the lists always lists
// and the two texts null when empty.
// Decoding is strict about types and lenient about presence: a missing key or
// null keeps the field's default, a value of the wrong type (a text for a
// number, a fraction for a whole number, a number for a flag) throws
// nlohmann::json::type_error; the client turns it into an error.
void to_json(json& j, const Task& v);
void from_json(const json& j, Task& v);
void to_json(json& j, const Event& v);
void from_json(const json& j, Event& v);
void to_json(json& j, const Printable& v);
void from_json(const json& j, Printable& v);
void to_json(json& j, const Outcome& v);
void from_json(const json& j, Outcome& v);
void to_json(json& j, const Picture& v);
void from_json(const json& j, Picture& v);
void to_json(json& j, const Folder& v);
void from_json(const json& j, Folder& v);
void to_json(json& j, const Program& v);
void from_json(const json& j, Program& v);
void to_json(json& j, const Machine& v);  // the Describe body
void from_json(const json& j, Machine& v);
void to_json(json& j, const Device& v);
void from_json(const json& j, Device& v);
void to_json(json& j, const Approval& v);
void from_json(const json& j, Approval& v);
void to_json(json& j, const Question& v);
void from_json(const json& j, Question& v);
void to_json(json& j, const GitHubToken& v);  // "expires_at" in RFC 3339
void from_json(const json& j, GitHubToken& v);
void to_json(json& j, const Pairing& v);
void from_json(const json& j, Pairing& v);
void to_json(json& j, const Paired& v);
void from_json(const json& j, Paired& v);
void to_json(json& j, const Relay& v);
void from_json(const json& j, Relay& v);
void to_json(json& j, const AskedTerminal& v);
void from_json(const json& j, AskedTerminal& v);

// RFC 3339 time: formatting in UTC with fractional seconds only when not
// whole ("2024-05-01T12:00:00Z", "...:00.25Z"); parsing accepts fractions and
// offsets ("Z", "+02:00"). ParseTime returns nothing on a malformed text.
std::string FormatTime(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

class Client {
 public:
  // server: the base address (a trailing "/" is dropped); token may be empty
  // (then no Authorization header is sent). The token is kept out of every
  // text while the client (or a copy) lives, and after as a passing secret.
  Client(std::string server, std::string token);

  const std::string& Server() const { return server_; }

  // POST /pairings (no token).
  Result<Pairing> StartPairing(const Context& ctx, const std::string& name, const std::string& platform) const;
  // Polls POST /pairings/token every p.Interval × second (1 × second when
  // Interval <= 0) until 200 (the pairing), a 4xx other than 429 (that
  // error) or the end of ctx (its error). `second` is injectable for tests.
  Result<Paired> AwaitPairing(const Context& ctx, const Pairing& p,
                              base::Duration second = std::chrono::seconds(1)) const;
  // PUT "" with the machine description.
  Result<void> Describe(const Context& ctx, const Machine& m) const;
  // DELETE "".
  Result<void> Unpair(const Context& ctx) const;
  // POST /tasks/claim: nothing when 204 (or 202: an answer without data is
  // never taken for a task).
  Result<std::optional<Task>> Claim(const Context& ctx) const;
  // POST /tasks/%d/progress → the stop flag.
  Result<bool> Progress(const Context& ctx, int64_t task, const std::string& session,
                        const std::vector<Event>& events) const;
  // POST /tasks/%d/images[?name=caption] with the bytes → the picture's id.
  Result<std::string> Picture(const Context& ctx, int64_t task, const std::string& caption,
                              const std::string& bytes) const;
  // POST /tasks/%d/finish.
  Result<void> Finish(const Context& ctx, int64_t task, const Outcome& o) const;
  // POST /tasks/%d/github-token.
  Result<api::GitHubToken> GitHubToken(const Context& ctx, int64_t task, const std::string& repository) const;
  // PUT /devices.
  Result<void> Devices(const Context& ctx, const std::vector<Device>& devices) const;
  // GET /approvals.
  Result<std::vector<Approval>> Approvals(const Context& ctx) const;
  // POST /approvals/%d.
  Result<void> Answer(const Context& ctx, int64_t approval, bool approve) const;
  // POST /task/approvals (task token).
  Result<Question> Ask(const Context& ctx, const std::string& key, const std::string& tool,
                       const std::string& input) const;
  // GET /task/approvals/%d (task token).
  Result<Question> Asked(const Context& ctx, int64_t question) const;
  // POST /relay.
  Result<api::Relay> OpenRelay(const Context& ctx) const;
  // POST /terminals/<id path-escaped>/claim ("." and ".." are escaped as
  // %2E so that they cannot address another endpoint).
  Result<api::AskedTerminal> ClaimTerminal(const Context& ctx, const std::string& id) const;

  // The generic call: method and path (after /api/v1/runner), an optional JSON
  // body, and when `out` is given, the answer's {"data": …} decoded into it
  // (never for 202 or 204). Returns the status.
  Result<int> Call(const Context& ctx, const std::string& method, const std::string& path, const json* body,
                   json* out) const;

  // Overall time limit of each request (30 seconds); tests may shorten it.
  base::Duration timeout = std::chrono::seconds(30);

 private:
  std::string server_;
  std::string token_;
  base::errtext::Hold held_;
};

}  // namespace ovrin::api
