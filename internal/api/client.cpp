// The runner API's requests: one generic send (headers, limits, status
// handling) and one small function per endpoint on top of it.
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "internal/api/api.h"
#include "internal/base/errtext.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace ovrin::api {

namespace http = base::http;

namespace {

// Sits between the server address, which the constructor strips of trailing slashes, and a path
// that is empty or begins with "/". A path of "/tasks/7/finish" thus becomes
// "/api/v1/runner/tasks/7/finish" on the server, while Describe and Unpair pass "" and address the
// prefix itself.
constexpr std::string_view kPrefix = "/api/v1/runner";
// 8 × 1,048,576 = 8,388,608 bytes. The error text in send spells out this limit as "8 MiB", so the
// two must change together.
constexpr size_t kMaxAnswer = 8u << 20;

// Where and what kind of fault, never the answer's own text: it can be
// megabytes long and can hold a secret the answer carried.
std::string reason(const std::exception& e) { return base::errtext::JSON(e); }

// Carries no HTTP status, so AwaitPairing, which gives up only on certain 4xx codes, keeps polling
// after an answer it could not decode.
Error notUnderstood(const std::string& why) { return Error("Ovrin's answer was not understood: " + why, Error(why)); }

// The service's own message of an error answer, or "".
std::string serviceMessage(const std::string& body) {
  // With exceptions turned off, a body that is not JSON, such as a proxy's HTML page, comes back
  // as a discarded value. The result is then "" and send falls back to the status line.
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("message");
  // Checked before get, which would throw on a message that is a number or an object.
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Decodes raw answer data into a record; failures become "not understood".
template <class T>
Result<void> decode(const json& data, T& out) {
  // from_json writes straight into the caller's object, so keys missing from the data leave the
  // values out already had. A throw part way can leave out half filled; callers drop it on
  // failure.
  try {
    if constexpr (std::is_same_v<T, json>) {
      out = data;
    } else {
      from_json(data, out);
    }
  } catch (const std::exception& e) {
    return Fail(notUnderstood(reason(e)));
  }
  return base::Ok();
}

// Null data counts as an empty list, while any other non-array is an error. One bad item fails the
// whole call, so a caller never gets a list that silently lacks entries.
template <class T>
Result<void> decodeList(const json& data, std::vector<T>& out) {
  out.clear();
  if (data.is_null()) return base::Ok();
  if (!data.is_array()) return Fail(notUnderstood(fmt::format("the list must be a list, not {}", data.type_name())));
  for (const json& item : data) {
    // A fresh record for each item, so that a key missing here shows the default and not the
    // previous item's value.
    T t{};
    if (auto r = decode(item, t); !r) return Fail(r.error());
    out.push_back(std::move(t));
  }
  return base::Ok();
}

// An absent body differs from an empty one: Picture always sets a body, even for zero bytes. type
// is only a view, so it must point to text that outlives the request, as the string literals used
// here do.
struct outgoing {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::string_view type = "application/json";
};

// Stop starts as false, so an answer without data (202, 204 or a null) means the task carries on.
struct progressAnswer {
  bool Stop = false;
};

// decode finds this overload through the argument's type although it is declared after the
// template. Read returns a fault as a value; it is thrown here as a type_error (302 is the
// library's number for a wrong type) so that decode's catch handles it like a fault in any other
// record.
void from_json(const json& j, progressAnswer& v) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw json::type_error::create(302, fmt::format("the answer must be an object, not {}", j.type_name()), &j);
  }
  if (auto fault = base::json::Read(j, "stop", v.Stop)) throw json::type_error::create(302, *fault, &j);
}

// The one place that talks HTTP. `data` is filled from {"data": …} of a 2xx
// answer other than 202 and 204 when it is given.
Result<int> send(const Client& c, const std::string& token, const Context& ctx, const outgoing& o, json* data) {
  http::Request req;
  req.method = o.method;
  // Appended step by step: g++ 12 at -O3 warns falsely (-Wrestrict) about
  // chains of std::string + std::string&&.
  req.url.reserve(c.Server().size() + kPrefix.size() + o.path.size());
  req.url.append(c.Server()).append(kPrefix).append(o.path);
  req.headers.reserve(4);
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("Content-Type", std::string(o.type));
  req.headers.emplace_back("User-Agent", "ovrin-runner");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  req.body = o.body;
  req.timeout = c.timeout;
  req.maxBody = kMaxAnswer;

  auto resp = http::Do(ctx, req);
  if (!resp) return Fail(resp.error());
  int status = resp->status;
  if (status < 200 || status > 299) {
    std::string message = resp->cut ? "" : serviceMessage(resp->body);
    if (message.empty()) message = "Ovrin answered " + resp->StatusLine();
    // The service's words go into logs and onto the panel: one line, short.
    return Fail(Error::WithStatus(status, base::Outside(message)));
  }
  if (data != nullptr && status != 202 && status != 204) {
    // A cut answer cannot be whole JSON; do not spend a parse on 8 MiB.
    if (resp->cut) return Fail(notUnderstood("the answer is longer than 8 MiB"));
    json envelope;
    try {
      envelope = json::parse(resp->body);
    } catch (const std::exception& e) {
      return Fail(notUnderstood(reason(e)));
    }
    if (envelope.is_object()) {
      auto it = envelope.find("data");
      *data = it == envelope.end() ? json(nullptr) : std::move(*it);
    } else if (envelope.is_null()) {
      *data = nullptr;
    } else {
      return Fail(notUnderstood(fmt::format("the answer must be an object, not {}", envelope.type_name())));
    }
  }
  return status;
}

}  // namespace

Client::Client(std::string server, std::string token)
    : server_(std::move(server)), token_(std::move(token)), held_(token_) {
  while (!server_.empty() && server_.back() == '/') server_.pop_back();
}

Result<int> Client::Call(const Context& ctx, const std::string& method, const std::string& path, const json* body,
                         json* out) const {
  // A null body pointer becomes an absent body, not the JSON text "null".
  outgoing o{method, path, body ? std::optional<std::string>(body->dump()) : std::nullopt};
  return send(*this, token_, ctx, o, out);
}

namespace {

// A call whose answer data is decoded into out; the status on success.
template <class T>
Result<int> callInto(const Client& c, const Context& ctx, const std::string& method, const std::string& path,
                     const json* body, T& out) {
  json data;
  auto status = c.Call(ctx, method, path, body, &data);
  if (!status) return status;
  // out keeps its defaults here and the call still counts as a success, so a caller that must tell
  // "no data" from an empty record has to check the status, as Claim and AwaitPairing do.
  if (*status == 202 || *status == 204) return status;
  // Any type with push_back and a value_type is decoded as a list, here the vector of Approvals. A
  // record type must therefore not offer both.
  if constexpr (requires { out.push_back(std::declval<typename T::value_type>()); }) {
    if (auto r = decodeList(data, out); !r) return Fail(r.error());
  } else {
    if (auto r = decode(data, out); !r) return Fail(r.error());
  }
  return status;
}

// Drops the status number for calls where success is all that matters.
Result<void> bare(const Result<int>& r) {
  if (!r) return Fail(r.error());
  return base::Ok();
}

// taskPath(7, "progress") gives "/tasks/7/progress".
std::string taskPath(int64_t task, std::string_view what) { return fmt::format("/tasks/{}/{}", task, what); }

}  // namespace

Result<Pairing> Client::StartPairing(const Context& ctx, const std::string& name, const std::string& platform) const {
  json body = json::object();
  body["name"] = name;
  body["platform"] = platform;
  Pairing p;
  // A second client with an empty token keeps this one's token out of the pairing request. It
  // starts with the default limit, so the caller's timeout has to be copied over.
  Client anonymous(server_, "");
  anonymous.timeout = timeout;
  if (auto r = callInto(anonymous, ctx, "POST", "/pairings", &body, p); !r) return Fail(r.error());
  base::errtext::KeepSecret(p.DeviceCode);  // whoever holds it can take the pairing
  return p;
}

Result<Paired> Client::AwaitPairing(const Context& ctx, const Pairing& p, base::Duration second) const {
  // The service chooses the interval; keep the product of it and `second`
  // inside the clock's range whatever it sends.
  int64_t n = p.Interval <= 0 ? 1 : std::min<int64_t>(p.Interval, 24 * 3600);
  // With second at 1 s, an Interval of 5 waits 5 s, 0 waits 1 s, and 1,000,000 is held to 86,400
  // s, one day.
  base::Duration wait = second * n;
  json body = json::object();
  body["device_code"] = p.DeviceCode;
  Client anonymous(server_, "");
  anonymous.timeout = timeout;
  for (;;) {
    // The wait comes before the first request as well as between later ones. Sleep returns false
    // once ctx has ended, which is when Err() holds an error to dereference.
    if (!ctx.Sleep(wait)) return Fail(*ctx.Err());
    Paired done;
    auto status = callInto(anonymous, ctx, "POST", "/pairings/token", &body, done);
    // Only 200 carries the pairing. On 202 or 204 done is still empty, so the loop goes round
    // again.
    if (status && *status == 200) {
      base::errtext::KeepSecret(done.Token);
      return done;
    }
    if (!status) {
      int code = base::StatusOf(status.error());
      // A 404 ends the polling, while 429, 5xx and status 0 (a transport failure or an undecodable
      // answer) are tried again. If ctx ended during the request, the next Sleep notices it.
      if (code >= 400 && code <= 499 && code != 429) return Fail(status.error());
    }
  }
}

Result<void> Client::Describe(const Context& ctx, const Machine& m) const {
  json body = m;
  return bare(Call(ctx, "PUT", "", &body, nullptr));
}

Result<void> Client::Unpair(const Context& ctx) const { return bare(Call(ctx, "DELETE", "", nullptr, nullptr)); }

Result<std::optional<Task>> Client::Claim(const Context& ctx) const {
  Task t;
  auto status = callInto(*this, ctx, "POST", "/tasks/claim", nullptr, t);
  if (!status) return Fail(status.error());
  // 202 carries no data either: an empty task must never be taken for work.
  if (*status == 202 || *status == 204) return std::optional<Task>();
  // Has to come before the next line moves the task, and its token with it, into the result.
  base::errtext::KeepSecret(t.Token);
  return std::optional<Task>(std::move(t));
}

Result<bool> Client::Progress(const Context& ctx, int64_t task, const std::string& session,
                              const std::vector<Event>& events) const {
  // Starting from an array and not a null makes an empty events vector go out as [], so a report
  // without events keeps its form.
  json list = json::array();
  for (const Event& e : events) {
    Event shown = e;
    // Scrubs a copy, since the caller's events are const; the kind, sequence and image go out
    // unchanged.
    shown.Body = base::errtext::Scrub(e.Body);
    list.push_back(json(shown));
  }
  json body = json::object();
  body["events"] = std::move(list);
  if (!session.empty()) body["session_id"] = session;
  progressAnswer a;
  if (auto r = callInto(*this, ctx, "POST", taskPath(task, "progress"), &body, a); !r) return Fail(r.error());
  return a.Stop;
}

Result<std::string> Client::Picture(const Context& ctx, int64_t task, const std::string& caption,
                                    const std::string& bytes) const {
  std::string path = taskPath(task, "images");
  if (!caption.empty()) path += "?name=" + http::QueryEscape(caption);
  // Goes to send directly because Call takes only a JSON body, and these bytes must travel raw
  // under their own content type.
  outgoing o{"POST", path, bytes, "application/octet-stream"};
  json data;
  auto status = send(*this, token_, ctx, o, &data);
  if (!status) return Fail(status.error());
  api::Picture p;
  // Without data the picture's id stays "", which the caller receives as a success.
  if (*status != 202 && *status != 204) {
    if (auto r = decode(data, p); !r) return Fail(r.error());
  }
  return p.ID;
}

Result<void> Client::Finish(const Context& ctx, int64_t task, const Outcome& o) const {
  // The texts are the agent's and the runner's words; the diff and the names
  // are the work itself and go as they are.
  Outcome shown = o;
  shown.Result = base::errtext::Scrub(o.Result);
  shown.Error = base::errtext::Scrub(o.Error);
  json body = shown;
  return bare(Call(ctx, "POST", taskPath(task, "finish"), &body, nullptr));
}

Result<api::GitHubToken> Client::GitHubToken(const Context& ctx, int64_t task, const std::string& repository) const {
  json body = json::object();
  body["repository"] = repository;
  api::GitHubToken t;
  if (auto r = callInto(*this, ctx, "POST", taskPath(task, "github-token"), &body, t); !r) return Fail(r.error());
  base::errtext::KeepSecret(t.Token);
  return t;
}

Result<void> Client::Devices(const Context& ctx, const std::vector<Device>& devices) const {
  json list = json::array();
  for (const Device& d : devices) {
    Device shown = d;
    // Only the error text is scrubbed; the other fields are sent as given.
    shown.Error = base::errtext::Scrub(d.Error);
    list.push_back(json(shown));
  }
  json body = json::object();
  body["devices"] = std::move(list);
  return bare(Call(ctx, "PUT", "/devices", &body, nullptr));
}

Result<std::vector<Approval>> Client::Approvals(const Context& ctx) const {
  std::vector<Approval> list;
  if (auto r = callInto(*this, ctx, "GET", "/approvals", nullptr, list); !r) return Fail(r.error());
  return list;
}

Result<void> Client::Answer(const Context& ctx, int64_t approval, bool approve) const {
  json body = json::object();
  body["approve"] = approve;
  return bare(Call(ctx, "POST", fmt::format("/approvals/{}", approval), &body, nullptr));
}

Result<Question> Client::Ask(const Context& ctx, const std::string& key, const std::string& tool,
                             const std::string& input) const {
  json body = json::object();
  body["tool_use_id"] = key;
  body["tool"] = tool;
  // Sent as one JSON string, even when the text is itself JSON.
  body["input"] = input;
  Question q;
  if (auto r = callInto(*this, ctx, "POST", "/task/approvals", &body, q); !r) return Fail(r.error());
  return q;
}

Result<Question> Client::Asked(const Context& ctx, int64_t question) const {
  Question q;
  // The question's number goes into the path. An answer without data gives a default Question,
  // with ID 0 and an empty status.
  if (auto r = callInto(*this, ctx, "GET", fmt::format("/task/approvals/{}", question), nullptr, q); !r) {
    return Fail(r.error());
  }
  return q;
}

Result<api::Relay> Client::OpenRelay(const Context& ctx) const {
  api::Relay r;
  if (auto s = callInto(*this, ctx, "POST", "/relay", nullptr, r); !s) return Fail(s.error());
  base::errtext::KeepSecret(r.Ticket);
  return r;
}

Result<api::AskedTerminal> Client::ClaimTerminal(const Context& ctx, const std::string& id) const {
  api::AskedTerminal t;
  // "." and ".." would be taken as dot segments of the path and address
  // another endpoint; escaped, they stay the identifier they are.
  std::string segment = id == "." ? "%2E" : id == ".." ? "%2E%2E" : http::PathEscape(id);
  if (auto s = callInto(*this, ctx, "POST", "/terminals/" + segment + "/claim", nullptr, t); !s) {
    return Fail(s.error());
  }
  // The token sits inside the nested task here, so it is registered separately from the one Claim
  // handles.
  base::errtext::KeepSecret(t.Task.Token);
  return t;
}

}  // namespace ovrin::api
