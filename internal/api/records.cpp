// The wire forms of the service's records. Written by hand because several
// keys are left out when empty, two Describe keys are null when empty, and
// decoding must refuse values of the wrong type instead of converting them.
#include <limits>

#include <fmt/format.h>

#include "internal/api/api.h"
#include "internal/base/errtext.h"
#include "internal/base/json.h"

namespace ovrin::api {

namespace {

[[noreturn]] void wrongType(const json& v, std::string_view key, std::string_view want) {
  throw json::type_error::create(302, base::json::FieldFault(key, base::json::KindOf(v), want), &v);
}

void checkObject(const json& j, std::string_view what) {
  if (!j.is_object()) {
    throw json::type_error::create(302, fmt::format("{} must be an object, not {}", what, base::json::KindOf(j)), &j);
  }
}

// Texts, flags, whole numbers and lists of texts: a missing or null field
// keeps its default, another kind (or a number out of range) is refused.
template <class T>
void get(const json& j, std::string_view key, T& out) {
  if (auto fault = base::json::Read(j, key, out)) throw json::type_error::create(302, *fault, &j);
}

// A list of records, each decoded by its from_json.
template <class T>
  requires(!std::is_same_v<T, std::string>)
void get(const json& j, std::string_view key, std::vector<T>& out) {
  const json* v = base::json::Field(j, key);
  if (!v) return;
  if (!v->is_array()) wrongType(*v, key, "a list");
  std::vector<T> items;
  items.reserve(v->size());
  for (const json& item : *v) {
    T t{};
    from_json(item, t);
    items.push_back(std::move(t));
  }
  out = std::move(items);
}

template <class T>
json list(const std::vector<T>& items) {
  json a = json::array();
  for (const T& item : items) a.push_back(json(item));
  return a;
}

json textOrNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

}  // namespace

void to_json(json& j, const Task& v) {
  j = json::object();
  j["id"] = v.ID;
  j["thread_id"] = v.ThreadID;
  j["prompt"] = v.Prompt;
  j["folder"] = v.Folder;
  j["session_id"] = v.SessionID;
  j["token"] = v.Token;
  j["mcp_url"] = v.MCPURL;
  j["program"] = v.Program;
  j["kind"] = v.Kind;
  j["device"] = v.Device;
  j["file"] = v.File;
  j["new_folder"] = v.NewFolder;
  j["is_isolated"] = v.Isolated;
  if (!v.GitHubOwners.empty()) j["github_owners"] = list(v.GitHubOwners);
}

void from_json(const json& j, Task& v) {
  if (j.is_null()) return;
  checkObject(j, "a task");
  get(j, "id", v.ID);
  get(j, "thread_id", v.ThreadID);
  get(j, "prompt", v.Prompt);
  get(j, "folder", v.Folder);
  get(j, "session_id", v.SessionID);
  get(j, "token", v.Token);
  get(j, "mcp_url", v.MCPURL);
  get(j, "program", v.Program);
  get(j, "kind", v.Kind);
  get(j, "device", v.Device);
  get(j, "file", v.File);
  get(j, "new_folder", v.NewFolder);
  get(j, "is_isolated", v.Isolated);
  get(j, "github_owners", v.GitHubOwners);
}

void to_json(json& j, const Event& v) {
  j = json::object();
  j["sequence"] = v.Sequence;
  j["kind"] = v.Kind;
  j["body"] = v.Body;
  if (!v.Image.empty()) j["image"] = v.Image;
}

void from_json(const json& j, Event& v) {
  if (j.is_null()) return;
  checkObject(j, "an event");
  get(j, "sequence", v.Sequence);
  get(j, "kind", v.Kind);
  get(j, "body", v.Body);
  get(j, "image", v.Image);
}

void to_json(json& j, const Printable& v) {
  j = json::object();
  j["name"] = v.Name;
  j["size"] = v.Size;
}

void from_json(const json& j, Printable& v) {
  if (j.is_null()) return;
  checkObject(j, "a printable");
  get(j, "name", v.Name);
  get(j, "size", v.Size);
}

void to_json(json& j, const Outcome& v) {
  j = json::object();
  j["status"] = v.Status;
  if (!v.SessionID.empty()) j["session_id"] = v.SessionID;
  if (!v.Result.empty()) j["result"] = v.Result;
  if (!v.Error.empty()) j["error"] = v.Error;
  if (!v.Branch.empty()) j["branch"] = v.Branch;
  if (!v.Diff.empty()) j["diff"] = v.Diff;
  if (!v.Printables.empty()) j["printables"] = list(v.Printables);
}

void from_json(const json& j, Outcome& v) {
  if (j.is_null()) return;
  checkObject(j, "an outcome");
  get(j, "status", v.Status);
  get(j, "session_id", v.SessionID);
  get(j, "result", v.Result);
  get(j, "error", v.Error);
  get(j, "branch", v.Branch);
  get(j, "diff", v.Diff);
  get(j, "printables", v.Printables);
}

void to_json(json& j, const Picture& v) {
  j = json::object();
  j["id"] = v.ID;
}

void from_json(const json& j, Picture& v) {
  if (j.is_null()) return;
  checkObject(j, "a picture");
  get(j, "id", v.ID);
}

void to_json(json& j, const Folder& v) {
  j = json::object();
  j["name"] = v.Name;
  j["git"] = v.Git;
  if (!v.Repo.empty()) j["repo"] = v.Repo;
}

void from_json(const json& j, Folder& v) {
  if (j.is_null()) return;
  checkObject(j, "a folder");
  get(j, "name", v.Name);
  get(j, "git", v.Git);
  get(j, "repo", v.Repo);
}

void to_json(json& j, const Program& v) {
  j = json::object();
  j["id"] = v.ID;
  j["login"] = v.Login;
}

void from_json(const json& j, Program& v) {
  if (j.is_null()) return;
  checkObject(j, "a program");
  get(j, "id", v.ID);
  get(j, "login", v.Login);
}

void to_json(json& j, const Machine& v) {
  j = json::object();
  j["platform"] = v.Platform;
  j["version"] = v.Version;
  j["folders"] = list(v.Folders);
  j["programs"] = list(v.Programs);
  j["kinds"] = list(v.Kinds);
  j["claude_login"] = textOrNull(v.ClaudeLogin);
  j["terminal_key"] = textOrNull(v.TerminalKey);
}

void from_json(const json& j, Machine& v) {
  if (j.is_null()) return;
  checkObject(j, "a machine");
  get(j, "platform", v.Platform);
  get(j, "version", v.Version);
  get(j, "claude_login", v.ClaudeLogin);
  get(j, "folders", v.Folders);
  get(j, "programs", v.Programs);
  get(j, "terminal_key", v.TerminalKey);
  get(j, "kinds", v.Kinds);
}

void to_json(json& j, const Device& v) {
  j = json::object();
  j["kind"] = v.Kind;
  j["identifier"] = v.Identifier;
  j["name"] = v.Name;
  if (!v.Model.empty()) j["model"] = v.Model;
  j["can_print"] = v.CanPrint;
  j["status"] = v.Status;
  if (!v.Job.empty()) j["job"] = v.Job;
  if (v.Progress) j["progress"] = *v.Progress;
  if (v.RemainingMinutes) j["remaining_minutes"] = *v.RemainingMinutes;
  if (v.Layer) j["layer"] = *v.Layer;
  if (v.TotalLayers) j["total_layers"] = *v.TotalLayers;
  if (!v.Error.empty()) j["error"] = v.Error;
}

void from_json(const json& j, Device& v) {
  if (j.is_null()) return;
  checkObject(j, "a device");
  get(j, "kind", v.Kind);
  get(j, "identifier", v.Identifier);
  get(j, "name", v.Name);
  get(j, "model", v.Model);
  get(j, "can_print", v.CanPrint);
  get(j, "status", v.Status);
  get(j, "job", v.Job);
  get(j, "progress", v.Progress);
  get(j, "remaining_minutes", v.RemainingMinutes);
  get(j, "layer", v.Layer);
  get(j, "total_layers", v.TotalLayers);
  get(j, "error", v.Error);
}

void to_json(json& j, const Approval& v) {
  j = json::object();
  j["id"] = v.ID;
  j["task_id"] = v.TaskID;
  j["prompt"] = v.Prompt;
  j["folder"] = v.Folder;
  j["tool"] = v.Tool;
  j["input"] = v.Input;
}

void from_json(const json& j, Approval& v) {
  if (j.is_null()) return;
  checkObject(j, "an approval");
  get(j, "id", v.ID);
  get(j, "task_id", v.TaskID);
  get(j, "prompt", v.Prompt);
  get(j, "folder", v.Folder);
  get(j, "tool", v.Tool);
  get(j, "input", v.Input);
}

void to_json(json& j, const Question& v) {
  j = json::object();
  j["id"] = v.ID;
  j["status"] = v.Status;
}

void from_json(const json& j, Question& v) {
  if (j.is_null()) return;
  checkObject(j, "a question");
  get(j, "id", v.ID);
  get(j, "status", v.Status);
}

void to_json(json& j, const GitHubToken& v) {
  j = json::object();
  j["token"] = v.Token;
  j["expires_at"] = FormatTime(v.ExpiresAt);
  j["repository"] = v.Repository;
}

void from_json(const json& j, GitHubToken& v) {
  if (j.is_null()) return;
  checkObject(j, "a GitHub token");
  get(j, "token", v.Token);
  if (const json* e = base::json::Field(j, "expires_at")) {
    if (!e->is_string()) wrongType(*e, "expires_at", "a time");
    auto t = ParseTime(e->get_ref<const std::string&>());
    if (!t) {
      throw json::type_error::create(
          302, fmt::format("\"expires_at\" is not an RFC 3339 time: {}",
                           base::errtext::Quote(e->get_ref<const std::string&>(), 64)), e);
    }
    v.ExpiresAt = *t;
  }
  get(j, "repository", v.Repository);
}

void to_json(json& j, const Pairing& v) {
  j = json::object();
  j["device_code"] = v.DeviceCode;
  j["user_code"] = v.UserCode;
  j["verification_url"] = v.VerificationURL;
  j["interval"] = v.Interval;
  j["expires_in"] = v.ExpiresIn;
}

void from_json(const json& j, Pairing& v) {
  if (j.is_null()) return;
  checkObject(j, "a pairing");
  get(j, "device_code", v.DeviceCode);
  get(j, "user_code", v.UserCode);
  get(j, "verification_url", v.VerificationURL);
  get(j, "interval", v.Interval);
  get(j, "expires_in", v.ExpiresIn);
}

void to_json(json& j, const Paired& v) {
  j = json::object();
  j["token"] = v.Token;
  j["name"] = v.Name;
  j["account"] = v.Account;
}

void from_json(const json& j, Paired& v) {
  if (j.is_null()) return;
  checkObject(j, "a pairing");
  get(j, "token", v.Token);
  get(j, "name", v.Name);
  get(j, "account", v.Account);
}

void to_json(json& j, const Relay& v) {
  j = json::object();
  j["url"] = v.URL;
  j["ticket"] = v.Ticket;
}

void from_json(const json& j, Relay& v) {
  if (j.is_null()) return;
  checkObject(j, "a relay");
  get(j, "url", v.URL);
  get(j, "ticket", v.Ticket);
}

void to_json(json& j, const AskedTerminal& v) {
  j = json::object();
  j["viewer_key"] = v.ViewerKey;
  j["task"] = json(v.Task);
}

void from_json(const json& j, AskedTerminal& v) {
  if (j.is_null()) return;
  checkObject(j, "a terminal request");
  get(j, "viewer_key", v.ViewerKey);
  if (const json* t = base::json::Field(j, "task")) from_json(*t, v.Task);
}

}  // namespace ovrin::api
