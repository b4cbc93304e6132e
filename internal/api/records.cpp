// The wire forms of the service's records, from one field table per record:
// each field's key, its member and what an empty value becomes (written as
// it is, left out, or null). Keys are written in the table's order, and
// decoding refuses values of the wrong type instead of converting them.
#include <limits>
#include <tuple>
#include <type_traits>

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
requires(!std::is_same_v<T, std::string>) void get(const json& j, std::string_view key, std::vector<T>& out) {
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

// What a field holding nothing (an empty text or list, no number) becomes.
enum class Empty { Written, Omitted, Null };

template <class R, class T>
struct Field {
  const char* key;
  T R::*member;
  Empty empty;
};

template <class R, class T>
constexpr Field<R, T> field(const char* key, T R::*member, Empty empty = Empty::Written) {
  return {key, member, empty};
}

// Record<R>: what (for "… must be an object") and fields(), the table.
template <class R>
struct Record;

template <class T>
concept WireRecord = requires {
  Record<T>::what;
};

template <class T>
bool holdsNothing(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return false;
  }
}

template <class T>
json wire(const T& v) {
  if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    return FormatTime(v);
  } else if constexpr (requires { v.has_value(); }) {
    return json(*v);
  } else if constexpr (requires { v.begin(); } && !std::is_same_v<T, std::string>) {
    return list(v);
  } else {
    return json(v);
  }
}

template <class R, class T>
void put(json& j, const Field<R, T>& f, const R& v) {
  const T& value = v.*f.member;
  if (f.empty != Empty::Written && holdsNothing(value)) {
    if (f.empty == Empty::Null) j[f.key] = nullptr;
    return;
  }
  if constexpr (requires { value.has_value(); }) {
    if (!value) return;  // an optional number is never written as null
  }
  j[f.key] = wire(value);
}

template <class R, class T>
void take(const json& j, const Field<R, T>& f, R& v) {
  T& out = v.*f.member;
  if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    const json* e = base::json::Field(j, f.key);
    if (!e) return;
    if (!e->is_string()) wrongType(*e, f.key, "a time");
    auto t = ParseTime(e->get_ref<const std::string&>());
    if (!t) {
      throw json::type_error::create(302,
                                     fmt::format("\"{}\" is not an RFC 3339 time: {}", f.key,
                                                 base::errtext::Quote(e->get_ref<const std::string&>(), 64)),
                                     e);
    }
    out = *t;
  } else if constexpr (WireRecord<T>) {
    if (const json* e = base::json::Field(j, f.key)) from_json(*e, out);
  } else {
    get(j, f.key, out);
  }
}

template <class R>
void writeRecord(json& j, const R& v) {
  j = json::object();
  std::apply([&](const auto&... f) { (put(j, f, v), ...); }, Record<R>::fields());
}

template <class R>
void readRecord(const json& j, R& v) {
  if (j.is_null()) return;
  checkObject(j, Record<R>::what);
  std::apply([&](const auto&... f) { (take(j, f, v), ...); }, Record<R>::fields());
}

}  // namespace

// A record's table, and its to_json and from_json.
#define OVRIN_RECORD(R, description, ...)                                   \
  namespace {                                                               \
  template <>                                                               \
  struct Record<R> {                                                        \
    static constexpr const char* what = description;                        \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
  };                                                                        \
  }                                                                         \
  void to_json(json& j, const R& v) { writeRecord(j, v); }                  \
  void from_json(const json& j, R& v) { readRecord(j, v); }

namespace {
constexpr Empty omitted = Empty::Omitted;
}  // namespace

OVRIN_RECORD(Printable, "a printable", field("name", &Printable::Name), field("size", &Printable::Size))

OVRIN_RECORD(Task, "a task", field("id", &Task::ID), field("thread_id", &Task::ThreadID),
             field("prompt", &Task::Prompt), field("folder", &Task::Folder), field("session_id", &Task::SessionID),
             field("token", &Task::Token), field("mcp_url", &Task::MCPURL), field("program", &Task::Program),
             field("kind", &Task::Kind), field("device", &Task::Device), field("file", &Task::File),
             field("new_folder", &Task::NewFolder), field("is_isolated", &Task::Isolated),
             field("github_owners", &Task::GitHubOwners, omitted))

OVRIN_RECORD(Event, "an event", field("sequence", &Event::Sequence), field("kind", &Event::Kind),
             field("body", &Event::Body), field("image", &Event::Image, omitted))

OVRIN_RECORD(Outcome, "an outcome", field("status", &Outcome::Status),
             field("session_id", &Outcome::SessionID, omitted), field("result", &Outcome::Result, omitted),
             field("error", &Outcome::Error, omitted), field("branch", &Outcome::Branch, omitted),
             field("diff", &Outcome::Diff, omitted), field("printables", &Outcome::Printables, omitted))

OVRIN_RECORD(Picture, "a picture", field("id", &Picture::ID))

OVRIN_RECORD(Folder, "a folder", field("name", &Folder::Name), field("git", &Folder::Git),
             field("repo", &Folder::Repo, omitted))

OVRIN_RECORD(Program, "a program", field("id", &Program::ID), field("login", &Program::Login))

// The Describe body: the Claude login and the terminal key are null when empty.
OVRIN_RECORD(Machine, "a machine", field("platform", &Machine::Platform), field("version", &Machine::Version),
             field("folders", &Machine::Folders), field("programs", &Machine::Programs),
             field("kinds", &Machine::Kinds), field("claude_login", &Machine::ClaudeLogin, Empty::Null),
             field("terminal_key", &Machine::TerminalKey, Empty::Null))

OVRIN_RECORD(Device, "a device", field("kind", &Device::Kind), field("identifier", &Device::Identifier),
             field("name", &Device::Name), field("model", &Device::Model, omitted),
             field("can_print", &Device::CanPrint), field("status", &Device::Status),
             field("job", &Device::Job, omitted), field("progress", &Device::Progress, omitted),
             field("remaining_minutes", &Device::RemainingMinutes, omitted), field("layer", &Device::Layer, omitted),
             field("total_layers", &Device::TotalLayers, omitted), field("error", &Device::Error, omitted))

OVRIN_RECORD(Approval, "an approval", field("id", &Approval::ID), field("task_id", &Approval::TaskID),
             field("prompt", &Approval::Prompt), field("folder", &Approval::Folder), field("tool", &Approval::Tool),
             field("input", &Approval::Input))

OVRIN_RECORD(Question, "a question", field("id", &Question::ID), field("status", &Question::Status))

OVRIN_RECORD(GitHubToken, "a GitHub token", field("token", &GitHubToken::Token),
             field("expires_at", &GitHubToken::ExpiresAt), field("repository", &GitHubToken::Repository))

OVRIN_RECORD(Pairing, "a pairing", field("device_code", &Pairing::DeviceCode), field("user_code", &Pairing::UserCode),
             field("verification_url", &Pairing::VerificationURL), field("interval", &Pairing::Interval),
             field("expires_in", &Pairing::ExpiresIn))

OVRIN_RECORD(Paired, "a pairing", field("token", &Paired::Token), field("name", &Paired::Name),
             field("account", &Paired::Account))

OVRIN_RECORD(Relay, "a relay", field("url", &Relay::URL), field("ticket", &Relay::Ticket))

OVRIN_RECORD(AskedTerminal, "a terminal request", field("viewer_key", &AskedTerminal::ViewerKey),
             field("task", &AskedTerminal::Task))

}  // namespace ovrin::api
