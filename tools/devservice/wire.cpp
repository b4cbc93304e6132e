/*
 * Translates the service's records between JSON and the api structs, and reads query strings. Most
 * decoders go through the same steps: Check settles which keys exist and their types, sentEmpty
 * refuses optional keys that carry nothing, then the values are copied and tested against rules of
 * their own. The first rule broken ends the decoding with a text naming it. The encoders leave out
 * or null what the decoders would refuse as empty, so the two sides have to change together.
 * DecodeTask is looser, since none of its keys is required.
 */
#include "tools/devservice/wire.h"

#include <climits>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace ovrin::devservice::wire {

namespace {

// Each phrase carries its article because the callers put it straight after "is not".
const char* typeName(Type t) {
  switch (t) {
    case Type::String: return "a text";
    case Type::Bool: return "a flag";
    case Type::Int: return "a whole number";
    case Type::List: return "a list";
    case Type::Object: return "an object";
    case Type::StringOrNull: return "a text or null";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "?";
}

// Int accepts signed and unsigned integers but not 1.5 or true. It says nothing about the size of
// the number, so callers test the range themselves.
bool hasType(const json& v, Type t) {
  switch (t) {
    case Type::String: return v.is_string();
    case Type::Bool: return v.is_boolean();
    case Type::Int: return v.is_number_integer();
    case Type::List: return v.is_array();
    case Type::Object: return v.is_object();
    case Type::StringOrNull: return v.is_string() || v.is_null();
  }
  return false;
}

// A missing key, a null and an empty text all come back as "". Callers that must tell them apart
// look at the JSON before calling this.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// T cannot be deduced from the text, so each caller names the record it was decoding.
template <class T>
base::Result<T> fail(std::string text) {
  return base::Fail(std::move(text));
}

// A key that is left out when its value is empty, sent with an empty value.
std::optional<std::string> sentEmpty(const json& j, std::initializer_list<const char*> keys, std::string_view what) {
  // Stops at the first offending key in the order given. Types were settled by Check beforehand,
  // so only texts and lists need a test for emptiness here.
  for (const char* key : keys) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if ((it->is_string() && it->get_ref<const std::string&>().empty()) || (it->is_array() && it->empty()))
      return fmt::format("an empty \"{}\" of {} is left out, not sent", key, what);
  }
  return std::nullopt;
}

// Keeps absent apart from 0. The conversion to int does not test the range, so the caller must
// have done that first, as DecodeDevice does.
std::optional<int> optInt(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

}  // namespace

// Runs in two passes, declared fields first and then the keys present. An object that lacks a
// required key and also has an unknown one is therefore reported for the missing key.
std::optional<std::string> Check(const json& j, std::initializer_list<Field> fields, std::string_view what) {
  if (!j.is_object()) return fmt::format("{} is not a JSON object", what);
  for (const Field& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end()) {
      if (f.required) return fmt::format("{} has no \"{}\"", what, f.key);
      continue;
    }
    if (!hasType(*it, f.type)) return fmt::format("\"{}\" of {} is not {}", f.key, what, typeName(f.type));
    // The parser stores non-negative integers as unsigned, so a number above INT64_MAX still
    // counts as an integer. Read as int64_t later, 18446744073709551615 would turn into -1.
    // Negative numbers are stored as signed and need no test.
    if (f.type == Type::Int && it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
      return fmt::format("\"{}\" of {} is out of range", f.key, what);
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const Field& f : fields) known = known || it.key() == f.key;
    if (!known) return fmt::format("{} has an unknown key \"{}\"", what, it.key());
  }
  return std::nullopt;
}

// All seven keys are required, which is what permits the plain j["..."] lookups below: on a const
// object, operator[] must not be given a missing key.
base::Result<api::Machine> DecodeMachine(const json& j) {
  if (auto bad = Check(j,
                       {{"platform", Type::String},
                        {"version", Type::String},
                        {"folders", Type::List},
                        {"programs", Type::List},
                        {"kinds", Type::List},
                        {"claude_login", Type::StringOrNull},
                        {"terminal_key", Type::StringOrNull}},
                       "the machine description"))
    return fail<api::Machine>(*bad);
  api::Machine m;
  m.Platform = str(j, "platform");
  m.Version = str(j, "version");
  for (const char* key : {"claude_login", "terminal_key"}) {
    // str() reads null as "", so an empty text would look the same once copied. Refusing it here,
    // before the copy, leaves null as the one way to say there is no value.
    if (j[key].is_string() && j[key].get<std::string>().empty())
      return fail<api::Machine>(fmt::format("an empty \"{}\" is sent as null", key));
  }
  m.ClaudeLogin = str(j, "claude_login");
  m.TerminalKey = str(j, "terminal_key");
  for (const json& f : j["folders"]) {
    if (auto bad = Check(f, {{"name", Type::String}, {"git", Type::Bool}, {"repo", Type::String, false}}, "a folder"))
      return fail<api::Machine>(*bad);
    if (auto bad = sentEmpty(f, {"repo"}, "a folder")) return fail<api::Machine>(*bad);
    api::Folder folder{str(f, "name"), f["git"].get<bool>(), str(f, "repo")};
    if (folder.Name.empty()) return fail<api::Machine>("a folder has an empty name");
    // Tasks name their folder, so two folders of one name cannot both be reached.
    for (const auto& other : m.Folders) {
      if (other.Name == folder.Name)
        return fail<api::Machine>(fmt::format("two folders are named \"{}\"", base::ValidUTF8(folder.Name)));
    }
    m.Folders.push_back(std::move(folder));
  }
  for (const json& p : j["programs"]) {
    if (auto bad = Check(p, {{"id", Type::String}, {"login", Type::String}}, "a program"))
      return fail<api::Machine>(*bad);
    api::Program program{str(p, "id"), str(p, "login")};
    // Past this test the ID is one of the four fixed names, so the messages below can print it as
    // it is.
    if (!IsProgram(program.ID))
      return fail<api::Machine>(fmt::format("\"{}\" is not a program id", base::ValidUTF8(program.ID)));
    if (program.Login.empty())
      return fail<api::Machine>(fmt::format(
          "the program \"{}\" has an empty login: a program nobody is logged in to is left out", program.ID));
    // Together with IsProgram this limits the list to one entry for each known program.
    for (const auto& other : m.Programs) {
      if (other.ID == program.ID)
        return fail<api::Machine>(fmt::format("the program \"{}\" is listed twice", program.ID));
    }
    m.Programs.push_back(std::move(program));
  }
  for (const json& k : j["kinds"]) {
    // Check only proved that "kinds" is a list, so the type of each element is tested here. dump()
    // can print an element of another type too, such as 3 or null.
    if (!k.is_string() || (k != "code" && k != "print"))
      return fail<api::Machine>(fmt::format("{} is not a task kind", k.dump()));
    m.Kinds.push_back(k.get<std::string>());
  }
  return m;
}

// The value rules run in order: sequence, kind, image, then body. The later messages name the
// event by its sequence, which has been accepted by then.
base::Result<api::Event> DecodeEvent(const json& j) {
  if (auto bad = Check(
          j, {{"sequence", Type::Int}, {"kind", Type::String}, {"body", Type::String}, {"image", Type::String, false}},
          "an event"))
    return fail<api::Event>(*bad);
  if (auto bad = sentEmpty(j, {"image"}, "an event")) return fail<api::Event>(*bad);
  api::Event e;
  // Fits, because Check has refused anything above INT64_MAX.
  e.Sequence = j["sequence"].get<int64_t>();
  e.Kind = str(j, "kind");
  e.Body = str(j, "body");
  e.Image = str(j, "image");
  if (e.Sequence < 0) return fail<api::Event>(fmt::format("the sequence {} is negative", e.Sequence));
  if (e.Kind != "text" && e.Kind != "tool" && e.Kind != "notice" && e.Kind != "image")
    return fail<api::Event>(fmt::format("event {} has the unknown kind \"{}\"", e.Sequence, e.Kind));
  // Compares two yes-or-no answers: is the kind "image", and is there an image. Kind "text" with
  // an image gives false != true, and kind "image" without one gives true != false; both are
  // refused.
  if ((e.Kind == "image") != !e.Image.empty())
    return fail<api::Event>(
        fmt::format("event {}: only image events carry an \"image\", and they always do", e.Sequence));
  if (e.Body.empty()) return fail<api::Event>(fmt::format("event {} has an empty body", e.Sequence));
  // size() counts bytes, not characters: 20000 bytes pass, while 10001 characters of two bytes
  // each make 20002 and are refused.
  if (e.Body.size() > 20000)
    return fail<api::Event>(fmt::format("event {} has a body of {} bytes", e.Sequence, e.Body.size()));
  return e;
}

// Only "status" is required. Any other key that is present must hold something, so an empty member
// in the result means that the key was left out.
base::Result<api::Outcome> DecodeOutcome(const json& j) {
  if (auto bad = Check(j,
                       {{"status", Type::String},
                        {"session_id", Type::String, false},
                        {"result", Type::String, false},
                        {"error", Type::String, false},
                        {"branch", Type::String, false},
                        {"diff", Type::String, false},
                        {"printables", Type::List, false}},
                       "the outcome"))
    return fail<api::Outcome>(*bad);
  if (auto bad = sentEmpty(j, {"session_id", "result", "error", "branch", "diff", "printables"}, "the outcome"))
    return fail<api::Outcome>(*bad);
  api::Outcome o;
  o.Status = str(j, "status");
  if (o.Status != "succeeded" && o.Status != "failed" && o.Status != "cancelled")
    return fail<api::Outcome>(fmt::format("\"{}\" is not an outcome status", o.Status));
  o.SessionID = str(j, "session_id");
  o.Result = str(j, "result");
  o.Error = str(j, "error");
  o.Branch = str(j, "branch");
  o.Diff = str(j, "diff");
  // The lookup needs this guard because the key is optional. sentEmpty has refused an empty list,
  // so the loop runs at least once.
  if (j.contains("printables")) {
    for (const json& p : j["printables"]) {
      if (auto bad = Check(p, {{"name", Type::String}, {"size", Type::Int}}, "a printable"))
        return fail<api::Outcome>(*bad);
      o.Printables.push_back({str(p, "name"), p["size"].get<int64_t>()});
    }
  }
  return o;
}

// Check limits integers to 64 bits, but the four counters end up in int, so they get a narrower
// range test before optInt converts them.
base::Result<api::Device> DecodeDevice(const json& j) {
  if (auto bad = Check(j,
                       {{"kind", Type::String},
                        {"identifier", Type::String},
                        {"name", Type::String},
                        {"model", Type::String, false},
                        {"can_print", Type::Bool},
                        {"status", Type::String},
                        {"job", Type::String, false},
                        {"progress", Type::Int, false},
                        {"remaining_minutes", Type::Int, false},
                        {"layer", Type::Int, false},
                        {"total_layers", Type::Int, false},
                        {"error", Type::String, false}},
                       "a device"))
    return fail<api::Device>(*bad);
  if (auto bad = sentEmpty(j, {"model", "job", "error"}, "a device")) return fail<api::Device>(*bad);
  for (const char* key : {"progress", "remaining_minutes", "layer", "total_layers"}) {
    auto it = j.find(key);
    // The stored form decides how the value is read, so that each comparison stays within one
    // signedness. 3000000000 is unsigned and above INT_MAX (2147483647), so it is refused; -5
    // takes the signed branch and passes.
    if (it != j.end() && (it->is_number_unsigned() ? it->get<uint64_t>() > uint64_t(INT_MAX)
                                                   : it->get<int64_t>() < INT_MIN || it->get<int64_t>() > INT_MAX))
      return fail<api::Device>(fmt::format("\"{}\" of a device is out of range", key));
  }
  api::Device d;
  d.Kind = str(j, "kind");
  d.Identifier = str(j, "identifier");
  d.Name = str(j, "name");
  d.Model = str(j, "model");
  d.CanPrint = j["can_print"].get<bool>();
  d.Status = str(j, "status");
  d.Job = str(j, "job");
  // An absent counter stays unset, while a sent 0 is kept as 0.
  d.Progress = optInt(j, "progress");
  d.RemainingMinutes = optInt(j, "remaining_minutes");
  d.Layer = optInt(j, "layer");
  d.TotalLayers = optInt(j, "total_layers");
  d.Error = str(j, "error");
  if (d.Identifier.empty()) return fail<api::Device>("a device has an empty identifier");
  return d;
}

// Has its own loop instead of calling Check because no key is required and `extra` widens the
// accepted set. Empty texts are accepted, as EncodeTask writes them.
base::Result<api::Task> DecodeTask(const json& j, std::initializer_list<const char*> extra) {
  if (!j.is_object()) return fail<api::Task>("the task is not a JSON object");
  static const std::pair<const char*, Type> known[] = {
      {"id", Type::Int},           {"thread_id", Type::Int},     {"prompt", Type::String},
      {"folder", Type::String},    {"session_id", Type::String}, {"token", Type::String},
      {"mcp_url", Type::String},   {"program", Type::String},    {"kind", Type::String},
      {"device", Type::String},    {"file", Type::String},       {"new_folder", Type::String},
      {"is_isolated", Type::Bool}, {"github_owners", Type::List}};
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool found = false;
    for (auto& [key, type] : known) {
      if (it.key() != key) continue;
      found = true;
      if (!hasType(*it, type)) return fail<api::Task>(fmt::format("\"{}\" of the task is not {}", key, typeName(type)));
      if (type == Type::Int && it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
        return fail<api::Task>(fmt::format("\"{}\" of the task is out of range", key));
    }
    // An extra key is merely tolerated: its type is not tested and its value is not stored, so the
    // caller reads it from j. Listing one of the task's own keys here does not lift its type test
    // above.
    for (const char* key : extra) found = found || it.key() == key;
    if (!found) return fail<api::Task>(fmt::format("the task has an unknown key \"{}\"", it.key()));
  }
  api::Task t;
  // value() supplies the default for a missing key. The loop above has already settled the type
  // and range of a key that is present.
  t.ID = j.value("id", int64_t(0));
  t.ThreadID = j.value("thread_id", int64_t(0));
  t.Prompt = str(j, "prompt");
  t.Folder = str(j, "folder");
  t.SessionID = str(j, "session_id");
  t.Token = str(j, "token");
  t.MCPURL = str(j, "mcp_url");
  t.Program = str(j, "program");
  t.Kind = str(j, "kind");
  t.Device = str(j, "device");
  t.File = str(j, "file");
  t.NewFolder = str(j, "new_folder");
  t.Isolated = j.value("is_isolated", false);
  // An empty list is accepted and gives the same task as no list at all. The loop above proved
  // only that this is a list, hence the test of each element.
  if (j.contains("github_owners")) {
    for (const json& o : j["github_owners"]) {
      if (!o.is_string()) return fail<api::Task>("\"github_owners\" of the task is not a list of texts");
      t.GitHubOwners.push_back(o.get<std::string>());
    }
  }
  return t;
}

// Matches exactly, case included: "Claude" and "" are both refused. DecodeMachine relies on this
// list.
bool IsProgram(std::string_view id) { return id == "claude" || id == "codex" || id == "opencode" || id == "pi"; }

// Unlike the other encoders, writes empty texts, zero ids and a false flag as they are; only an
// empty owner list is left out.
json EncodeTask(const api::Task& t) {
  json j = {{"id", t.ID},
            {"thread_id", t.ThreadID},
            {"prompt", t.Prompt},
            {"folder", t.Folder},
            {"session_id", t.SessionID},
            {"token", t.Token},
            {"mcp_url", t.MCPURL},
            {"program", t.Program},
            {"kind", t.Kind},
            {"device", t.Device},
            {"file", t.File},
            {"new_folder", t.NewFolder},
            {"is_isolated", t.Isolated}};
  if (!t.GitHubOwners.empty()) j["github_owners"] = t.GitHubOwners;
  return j;
}

json EncodeEvent(const api::Event& e) {
  json j = {{"sequence", e.Sequence}, {"kind", e.Kind}, {"body", e.Body}};
  // DecodeEvent refuses an empty "image", so the key must be missing when there is none.
  if (!e.Image.empty()) j["image"] = e.Image;
  return j;
}

json EncodeOutcome(const api::Outcome& o) {
  json j = {{"status", o.Status}};
  // Skips empty values, since DecodeOutcome refuses these keys when they are sent empty.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("session_id", o.SessionID);
  put("result", o.Result);
  put("error", o.Error);
  put("branch", o.Branch);
  put("diff", o.Diff);
  if (!o.Printables.empty()) {
    json list = json::array();
    // Each inner pair starts with a text, so the outer braces build an object rather than a nested
    // list.
    for (auto& p : o.Printables) list.push_back({{"name", p.Name}, {"size", p.Size}});
    j["printables"] = list;
  }
  return j;
}

json EncodeMachine(const api::Machine& m) {
  // Starting from array() makes a machine without folders or programs send [] instead of null,
  // which Check would refuse as not a list.
  json folders = json::array(), programs = json::array();
  for (auto& f : m.Folders) {
    json x = {{"name", f.Name}, {"git", f.Git}};
    if (!f.Repo.empty()) x["repo"] = f.Repo;
    folders.push_back(x);
  }
  for (auto& p : m.Programs) programs.push_back({{"id", p.ID}, {"login", p.Login}});
  // These two keys are required even without a value, so they are sent as null rather than left
  // out.
  auto orNull = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
  return {{"platform", m.Platform},
          {"version", m.Version},
          {"folders", folders},
          {"programs", programs},
          {"kinds", m.Kinds},
          {"claude_login", orNull(m.ClaudeLogin)},
          {"terminal_key", orNull(m.TerminalKey)}};
}

// Built step by step because ordered_json keeps the order of insertion: "model", when present,
// lands between "name" and "can_print".
json EncodeDevice(const api::Device& d) {
  json j = {{"kind", d.Kind}, {"identifier", d.Identifier}, {"name", d.Name}};
  if (!d.Model.empty()) j["model"] = d.Model;
  j["can_print"] = d.CanPrint;
  j["status"] = d.Status;
  if (!d.Job.empty()) j["job"] = d.Job;
  // Tests whether a value is set, not whether it is non-zero, so a progress of 0 is still sent.
  if (d.Progress) j["progress"] = *d.Progress;
  if (d.RemainingMinutes) j["remaining_minutes"] = *d.RemainingMinutes;
  if (d.Layer) j["layer"] = *d.Layer;
  if (d.TotalLayers) j["total_layers"] = *d.TotalLayers;
  if (!d.Error.empty()) j["error"] = d.Error;
  return j;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past, also before 1970: half a second before the epoch becomes second
  // -1, which prints as 23:59:59 of the day before.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // Converts to UTC, which the literal Z in the format promises, and fills the local tm rather
  // than a shared static one.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // Decoding never lengthens the text, as an escape turns three characters into one byte.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text. "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41"
      // has size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Each escape yields one raw byte, so a character of several bytes takes several escapes.
      // "%2B" gives 2 * 16 + 11 = 43, a "+" that goes straight to the output and is not turned
      // into a blank.
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits at "&" and "=" before unescaping, so that an escaped %26 or %3D stays part of its key or
// value.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key, bool* malformed) {
  std::optional<std::string> found;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Without a further "&", amp is npos and substr takes all that remains; the next line then
    // empties the query and ends the loop.
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Only the first "=" separates: "a=b=c" is key "a" with value "b=c". A part with no "=" is a
    // key with an empty value.
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) {
      // The flag is only ever raised, so the caller must start it at false. The bad part is
      // skipped and the search goes on.
      if (malformed) *malformed = true;
      continue;
    }
    // The first match wins, but the loop runs to the end so that a malformed part after it still
    // raises the flag.
    if (*k == key && !found) found = *v;
  }
  return found;
}

}  // namespace ovrin::devservice::wire
