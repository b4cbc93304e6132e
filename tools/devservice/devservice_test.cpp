/*
 * Drives the development service over real loopback HTTP and checks what it answers, what it
 * stores and which protocol faults it records. The fixture starts a fresh service for each of its
 * tests; its helpers send requests as the runner, a page or the control API would, and the tests
 * then compare the reply with the service's getters. Violations pile up over a test, so the tables
 * clear them before a case and look for that case's message afterwards. Tests that need short time
 * limits or a state file start their own service and build their requests by hand, because the
 * fixture's helpers talk to the fixture's service.
 */
#include "tools/devservice/devservice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/fs.h"
#include "internal/base/http.h"
#include "internal/base/text.h"
#include "testing/temp_dir_testing.h"
#include "tools/devservice/assets.h"
#include "tools/devservice/wire.h"

namespace ovrin::devservice {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;
using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Gives the headers that a well-formed runner request carries, so that a case can then spoil one
// of them and be sure what caused the refusal. An empty token leaves Authorization out altogether,
// which is how the pairing requests and the "no token" case are sent.
Headers runnerHeaders(const std::string& token, const std::string& type = "application/json") {
  Headers h = {{"Accept", "application/json"}, {"Content-Type", type}, {"User-Agent", "ovrin-runner"}};
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return h;
}

// What `call` makes of an answer. Check the status before reading `body`: after a 204 or a page,
// `body` is a discarded JSON value, and indexing that throws.
struct Reply {
  // 0 means that no answer came at all (a dropped connection, a timeout); `raw` then holds the
  // error's text instead of a body.
  int status = 0;
  json body;
  std::string raw;
};

// Because `svc` is a member, googletest's new fixture object for each test brings an empty service
// with its own port and key. A failed ASSERT in SetUp keeps the test body from running against a
// service that does not listen.
class DevServiceTest : public ::testing::Test {
 protected:
  static Options opts() { return Options{}; }
  void SetUp() override {
    auto r = svc.Start();
    ASSERT_TRUE(r) << r.error().Text();
  }

  // A request with the runner's headers (token may be empty), to a path
  // after "/api/v1/runner" (or a full path of the pages or the control API).
  Reply call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
             const std::string& token = "", Headers headers = {}, bool runner = true) {
    // The steps build on each other: first the address, then the default headers, then the key,
    // and last the caller's overrides, so that an override can also replace or remove the key.
    http::Request req;
    req.method = method;
    // The question mark in "/pair?" matters: it keeps the runner's "/pairings" and
    // "/pairings/token" out of this group. So "/pair?code=X" is sent as it stands, while
    // "/pairings" becomes "/api/v1/runner/pairings" and "" becomes "/api/v1/runner" itself.
    bool own = path.rfind("/_", 0) == 0 || path.rfind("/app/", 0) == 0 || path.rfind("/pair?", 0) == 0 ||
               path.rfind("/terminal/", 0) == 0;
    req.url = svc.URL() + (own ? path : "/api/v1/runner" + path);
    // With `runner` false the request starts with no headers, as one from a page or a script
    // would; the key is still added below for the service's own paths.
    req.headers = runner ? runnerHeaders(token) : Headers{};
    // The pages and the control API need this start's key (an empty value
    // in headers leaves it out).
    if (own) req.headers.emplace_back("X-Ovrin-Key", svc.Key());
    // An override takes the default's place instead of being sent beside it: {"Accept", ""}
    // removes Accept, and {"Content-Type", "application/octet-stream"} swaps the JSON type. Names
    // are compared exactly, so an override must be spelled as in runnerHeaders, or both headers go
    // out.
    for (auto& [k, v] : headers) {
      // The init-capture gives the structured binding `k` a name of its own that the lambda can
      // hold by reference.
      std::erase_if(req.headers, [&k = k](auto& h) { return h.first == k; });
      if (!v.empty()) req.headers.emplace_back(k, v);
    }
    // Stays optional up to here, so that a case can say "no body" (nullopt) apart from "an empty
    // body" (""), as the empty picture does.
    req.body = std::move(body);
    req.timeout = 5s;
    auto resp = http::Do(base::Context::Background(), req);
    if (!resp) return Reply{0, json(), resp.error().Text()};
    // The `false` makes parse return a discarded value rather than throw, since pages, pictures
    // and 204 answers come through here too. `raw` keeps the bytes for failure messages and text
    // searches.
    return Reply{resp->status, json::parse(resp->body, nullptr, false), resp->body};
  }

  // A claimed task of a fresh machine: {token, task id, task token}.
  struct Claimed {
    // The machine's runner token, for "/tasks/..." and "/approvals". `taskToken` below is the
    // claimed task's own, for "/task/approvals"; neither is accepted in the other's place.
    std::string token;
    int64_t id;
    std::string taskToken;
  };
  // Each call adds another machine, so a second claimed task in one test belongs to a different
  // machine and has a different runner token. The status is checked with EXPECT because an ASSERT
  // can return only from a function without a result.
  Claimed claimed(api::Task t = {}) {
    Claimed c;
    c.token = svc.AddMachine("mac");
    c.id = svc.Enqueue(c.token, std::move(t));
    Reply r = call("POST", "/tasks/claim", std::nullopt, c.token);
    EXPECT_EQ(r.status, 200) << r.raw;
    c.taskToken = r.body["data"]["token"];
    return c;
  }

  // Sends one batch of events as the machine that claimed the task. `session_id` is left out when
  // no session is given, because the service refuses an empty one with 422.
  Reply progress(const Claimed& c, json events, std::optional<std::string> session = std::nullopt) {
    json body = {{"events", events}};
    if (session) body["session_id"] = *session;
    return call("POST", "/tasks/" + std::to_string(c.id) + "/progress", body.dump(), c.token);
  }

  // The default body is the same for every number, so building an event twice gives equal content.
  // The retries in the sequence test rest on that: a repeated number is accepted only with the
  // content it had before.
  static json ev(int64_t seq, std::string body = "hello", std::string kind = "text") {
    return {{"sequence", seq}, {"kind", kind}, {"body", body}};
  }

  // Reads the violations back as a test in another process does.
  void expectViolation(const std::string& part) {
    // Reads through the control API without the runner's headers. `part` needs to be only a piece
    // of one message, so the wording around it may change. A failed ASSERT here leaves just this
    // helper; the calling test goes on.
    Reply r = call("GET", "/_control/violations", std::nullopt, "", {}, false);
    ASSERT_EQ(r.status, 200) << r.raw;
    bool found = false;
    for (auto& v : r.body["data"]) found = found || v.get<std::string>().find(part) != std::string::npos;
    EXPECT_TRUE(found) << "no violation with " << part << "; have " << r.body["data"].dump();
  }

  Service svc{opts()};
};

// Follows a pairing from start to use: polling answers 202 until the user confirms, then 200 with
// the runner token. The closing claim shows that the token works; it gets 204 because the new
// machine's queue is empty.
TEST_F(DevServiceTest, PairingIsConfirmedOnceAndCollectedWithARunnerToken) {
  Reply start = call("POST", "/pairings", R"({"name":"Mac mini","platform":"darwin/amd64"})");
  ASSERT_EQ(start.status, 200) << start.raw;
  json p = start.body["data"];
  std::string code = p["user_code"], device = p["device_code"];
  EXPECT_EQ(p["verification_url"], svc.URL() + "/pair?code=" + code);
  EXPECT_EQ(p["interval"], 1);
  // The default pairingTtl of 600 seconds, sent in whole seconds; the interval above is the
  // default pairingInterval.
  EXPECT_EQ(p["expires_in"], 600);
  EXPECT_EQ(svc.PendingUserCode(), code);

  std::string poll = json{{"device_code", device}}.dump();
  Reply waiting = call("POST", "/pairings/token", poll);
  EXPECT_EQ(waiting.status, 202);
  ASSERT_TRUE(svc.ConfirmPairing(code));
  EXPECT_FALSE(svc.ConfirmPairing(code)) << "a pairing is confirmed once";
  EXPECT_FALSE(svc.PendingUserCode());

  Reply done = call("POST", "/pairings/token", poll);
  ASSERT_EQ(done.status, 200) << done.raw;
  std::string token = done.body["data"]["token"];
  EXPECT_EQ(done.body["data"]["name"], "Mac mini");
  EXPECT_EQ(done.body["data"]["account"], "dev@example.com");
  // A repeated poll (the first answer lost) gets the same token, not a second machine.
  EXPECT_EQ(call("POST", "/pairings/token", poll).body["data"]["token"], token);
  ASSERT_EQ(svc.Machines().size(), 1u);
  EXPECT_EQ(svc.Machines()[0].platform, "darwin/amd64");
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, token).status, 204);
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
}

// A declined pairing (403), an unknown device code (404) and an expired pairing (410) are answers
// a correct runner can meet, so the first two are also checked to leave no violation behind.
TEST_F(DevServiceTest, PairingEndsWithTheRightRefusal) {
  json p = call("POST", "/pairings", R"({"name":"m","platform":"linux/amd64"})").body["data"];
  ASSERT_TRUE(svc.DeclinePairing(p["user_code"]));
  Reply declined = call("POST", "/pairings/token", json{{"device_code", p["device_code"]}}.dump());
  EXPECT_EQ(declined.status, 403);
  EXPECT_EQ(declined.body["message"], "the pairing was declined");
  EXPECT_EQ(call("POST", "/pairings/token", R"({"device_code":"nope"})").status, 404);
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();

  // A second service, since the time limit is an option set at construction. `call` addresses the
  // fixture's service, so the requests to this one are written out.
  Service quick(Options{.pairingTtl = 100ms});
  ASSERT_TRUE(quick.Start());
  http::Request req{.method = "POST", .url = quick.URL() + "/api/v1/runner/pairings", .headers = runnerHeaders("")};
  req.body = R"({"name":"m","platform":"linux/amd64"})";
  auto started = http::Do(base::Context::Background(), req);
  ASSERT_TRUE(started);
  // Longer than the 100 ms the pairing lives. After it the pairing is neither offered for
  // confirmation nor confirmable by its code, and the poll below answers 410 instead of the 202 it
  // would get while waiting.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(quick.PendingUserCode());
  EXPECT_FALSE(quick.ConfirmPairing(json::parse(started->body)["data"]["user_code"]));
  req.url = quick.URL() + "/api/v1/runner/pairings/token";
  req.body = json{{"device_code", json::parse(started->body)["data"]["device_code"]}}.dump();
  auto expired = http::Do(base::Context::Background(), req);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 410);
  EXPECT_EQ(json::parse(expired->body)["message"], "the pairing has expired");
}

// Separates two kinds of 401. A missing token or one of the wrong kind is a mistake in the runner
// and is recorded; an unknown or revoked token can happen to a correct runner, so it is refused
// without a violation.
TEST_F(DevServiceTest, TokensAreCheckedPerEndpointKind) {
  Claimed c = claimed();
  std::string other = svc.AddMachine("other");
  svc.RevokeMachine(other);
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> body;
    std::string token;
    int status;
    const char* violation;  // nullptr: a refusal the runner must handle, not a fault
  };
  std::string ask = R"({"tool_use_id":"k","tool":"Bash","input":"{}"})";
  std::vector<Case> cases = {
      {"no token", "POST", "/tasks/claim", {}, "", 401, "a token is needed"},
      {"unknown token", "POST", "/tasks/claim", {}, "ovr_nobody", 401, nullptr},
      {"revoked machine", "POST", "/tasks/claim", {}, other, 401, nullptr},
      {"task token for the runner", "POST", "/tasks/claim", {}, c.taskToken, 401, "a task token was sent"},
      {"runner token for a task", "POST", "/task/approvals", ask, c.token, 401, "the runner token was sent"},
      {"token on a pairing", "POST", "/pairings", R"({"name":"m","platform":"p"})", c.token, 400,
       "pairing requests carry no token"},
  };
  // The list is cleared for each case, so a message left by the one before can neither satisfy nor
  // spoil this one's check.
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    svc.ClearViolations();
    Reply r = call(k.method, k.path, k.body, k.token);
    EXPECT_EQ(r.status, k.status) << r.raw;
    EXPECT_TRUE(r.body["message"].is_string() && !r.body["message"].get<std::string>().empty()) << r.raw;
    if (k.violation) {
      expectViolation(k.violation);
    } else {
      EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
    }
  }
  // Unpair revokes the token itself, and with it the task's token.
  EXPECT_EQ(call("DELETE", "", std::nullopt, c.token).status, 204);
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, c.token).status, 401);
  EXPECT_EQ(call("POST", "/task/approvals", ask, c.taskToken).status, 401);
}

// Sends requests that each have one thing wrong and expects three results together: the status, a
// recorded violation that names the fault, and a message in the answer. Afterwards it checks that
// nothing refused was stored and that a correct description still passes.
TEST_F(DevServiceTest, MalformedRequestsAreRefusedAndRecorded) {
  Claimed c = claimed();
  std::string id = std::to_string(c.id);
  json good = {{"platform", "darwin/amd64"}, {"version", "1.0"},  {"folders", json::array()},
               {"programs", json::array()},  {"kinds", {"code"}}, {"claude_login", nullptr},
               {"terminal_key", nullptr}};
  // Derives a faulty description from `good` by changing a single key. A discarded value is the
  // mark for "remove the key", since null is itself a value some cases send: describe("kinds",
  // gone) has no "kinds", while describe("folders", nullptr) has "folders": null. The text is
  // dumped at once, so later changes to `good` do not reach the cases.
  auto describe = [&](const char* key, json v) {
    json d = good;
    if (v.is_discarded()) {
      d.erase(key);
    } else {
      d[key] = v;
    }
    return d.dump();
  };
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> body;
    Headers headers;
    int status;
    const char* violation;
  };
  json gone = json(json::value_t::discarded);
  // The status tells how far a request got: 404 or 405 for the path and method, 400 for headers, a
  // body or query that does not belong, or text that is not JSON, and 422 for JSON that is not the
  // record the endpoint takes.
  std::vector<Case> cases = {
      {"wrong method", "GET", "/tasks/claim", {}, {}, 405, "GET is not allowed"},
      {"unknown endpoint", "POST", "/tasks/nothing", {}, {}, 404, "no such endpoint"},
      {"no Accept", "POST", "/tasks/claim", {}, {{"Accept", ""}}, 400, "Accept"},
      {"wrong User-Agent", "POST", "/tasks/claim", {}, {{"User-Agent", "curl"}}, 400, "User-Agent"},
      {"no Content-Type", "POST", "/tasks/claim", {}, {{"Content-Type", ""}}, 400, "Content-Type"},
      {"JSON content type for a picture",
       "POST",
       "/tasks/" + id + "/images",
       "png",
       {},
       400,
       "application/octet-stream"},
      {"body where none belongs", "POST", "/tasks/claim", "{}", {}, 400, "takes no body"},
      {"query where none belongs", "POST", "/tasks/claim?x=1", {}, {}, 400, "takes no query"},
      {"not JSON", "PUT", "", "{", {}, 400, "not JSON"},
      {"claude_login empty text", "PUT", "", describe("claude_login", ""), {}, 422, "\"claude_login\" is sent as null"},
      {"claude_login a number", "PUT", "", describe("claude_login", 5), {}, 422, "\"claude_login\""},
      {"terminal_key a list", "PUT", "", describe("terminal_key", json::array()), {}, 422, "\"terminal_key\""},
      {"folders not a list", "PUT", "", describe("folders", nullptr), {}, 422, "\"folders\""},
      {"kinds missing", "PUT", "", describe("kinds", gone), {}, 422, "has no \"kinds\""},
      {"programs of the wrong shape",
       "PUT",
       "",
       describe("programs", json::array({{{"id", "claude"}}})),
       {},
       422,
       "\"login\""},
      {"an unknown key", "PUT", "", describe("extra", 1), {}, 422, "unknown key \"extra\""},
      {"events not a list", "POST", "/tasks/" + id + "/progress", R"({"events":{}})", {}, 422, "\"events\""},
      {"events missing", "POST", "/tasks/" + id + "/progress", R"({})", {}, 422, "has no \"events\""},
      {"empty session",
       "POST",
       "/tasks/" + id + "/progress",
       R"({"events":[],"session_id":""})",
       {},
       422,
       "session_id"},
      {"unknown event kind",
       "POST",
       "/tasks/" + id + "/progress",
       json{{"events", json::array({ev(0, "x", "shout")})}}.dump(),
       {},
       422,
       "unknown kind"},
      {"outcome status", "POST", "/tasks/" + id + "/finish", R"({"status":"done"})", {}, 422, "not an outcome status"},
      {"devices not a list", "PUT", "/devices", R"({"devices":null})", {}, 422, "\"devices\""},
      {"an empty key of the outcome",
       "POST",
       "/tasks/" + id + "/finish",
       R"({"status":"failed","result":""})",
       {},
       422,
       "empty \"result\""},
      {"empty printables",
       "POST",
       "/tasks/" + id + "/finish",
       R"({"status":"failed","printables":[]})",
       {},
       422,
       "empty \"printables\""},
      {"an empty image of an event",
       "POST",
       "/tasks/" + id + "/progress",
       json{{"events", json::array({{{"sequence", 0}, {"kind", "text"}, {"body", "x"}, {"image", ""}}})}}.dump(),
       {},
       422,
       "empty \"image\""},
      {"an empty repo",
       "PUT",
       "",
       describe("folders", json::array({{{"name", "site"}, {"git", true}, {"repo", ""}}})),
       {},
       422,
       "empty \"repo\""},
      {"an empty device model",
       "PUT",
       "/devices",
       R"({"devices":[{"kind":"printer","identifier":"1","name":"p","model":"","can_print":true,"status":"idle"}]})",
       {},
       422,
       "empty \"model\""},
      {"two folders of one name",
       "PUT",
       "",
       describe("folders", json::array({{{"name", "site"}, {"git", true}}, {{"name", "site"}, {"git", false}}})),
       {},
       422,
       "two folders are named \"site\""},
      {"an unknown program",
       "PUT",
       "",
       describe("programs", json::array({{{"id", "cursor"}, {"login", "API key"}}})),
       {},
       422,
       "\"cursor\" is not a program id"},
      {"a program twice",
       "PUT",
       "",
       describe("programs", json::array({{{"id", "pi"}, {"login", "a"}}, {{"id", "pi"}, {"login", "b"}}})),
       {},
       422,
       "listed twice"},
      {"a program nobody is logged in to",
       "PUT",
       "",
       describe("programs", json::array({{{"id", "codex"}, {"login", ""}}})),
       {},
       422,
       "empty login"},
      {"answer not a flag", "POST", "/approvals/1", R"({"approve":"yes"})", {}, 422, "\"approve\""},
  };
  // The cases share one claimed task, so their order is harmless only while the refused finishes
  // leave it unfinished; a finished task would answer 409 to the progress cases that follow them.
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    svc.ClearViolations();
    Reply r = call(k.method, k.path, k.body, c.token, k.headers);
    EXPECT_EQ(r.status, k.status) << r.raw;
    expectViolation(k.violation);
    EXPECT_NE(r.body.value("message", ""), "") << r.raw;
  }
  EXPECT_EQ(svc.Describes(c.token), 0) << "no refused description is stored";
  EXPECT_FALSE(svc.Task(c.id)->outcome) << "no refused outcome is stored";

  svc.ClearViolations();
  // One folder with a repository and one without: the second leaves "repo" out, as an empty one is
  // refused above. With both lists filled, this shows that the strict checks let a complete
  // description through.
  good["folders"] =
      json::array({{{"name", "site"}, {"git", true}, {"repo", "acme/site"}}, {{"name", "notes"}, {"git", false}}});
  good["programs"] =
      json::array({{{"id", "claude"}, {"login", "Max subscription"}}, {{"id", "opencode"}, {"login", "Own provider"}}});
  Reply ok = call("PUT", "", good.dump(), c.token);
  EXPECT_EQ(ok.status, 204) << ok.raw;
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
  EXPECT_EQ(svc.Describes(c.token), 1);
  ASSERT_TRUE(svc.Description(c.token));
  EXPECT_EQ(svc.Description(c.token)->Kinds, std::vector<std::string>{"code"});
  // The login was sent as null and reads back as empty text; sending the empty text itself is one
  // of the refused cases.
  EXPECT_EQ(svc.Description(c.token)->ClaudeLogin, "");
}

// Tasks leave a machine's queue in the order they were queued, and a claim by another machine
// finds nothing even while they wait.
TEST_F(DevServiceTest, TasksAreClaimedInOrderOnlyByTheirMachine) {
  std::string a = svc.AddMachine("a"), b = svc.AddMachine("b");
  int64_t first = svc.Enqueue(a, api::Task{.Prompt = "one", .GitHubOwners = {"acme"}});
  int64_t second = svc.Enqueue(a, api::Task{.Prompt = "two"});
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, b).status, 204);
  Reply r1 = call("POST", "/tasks/claim", std::nullopt, a);
  ASSERT_EQ(r1.status, 200);
  json t = r1.body["data"];
  EXPECT_EQ(t["id"], first);
  // Enqueue was given no thread id, so the task's own id fills it.
  EXPECT_EQ(t["thread_id"], first);
  EXPECT_EQ(t["prompt"], "one");
  EXPECT_EQ(t["github_owners"], json({"acme"}));
  EXPECT_EQ(t["mcp_url"], svc.URL() + "/mcp/" + std::to_string(first));
  EXPECT_NE(t["token"], "");
  Reply r2 = call("POST", "/tasks/claim", std::nullopt, a);
  EXPECT_EQ(r2.body["data"]["id"], second);
  // An empty owner list is left out of the record, not sent as an empty array.
  EXPECT_FALSE(r2.body["data"].contains("github_owners"));
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, a).status, 204);
  // Another machine's progress is not accepted, nor is that of an unknown task.
  std::string body = R"({"events":[]})";
  // A task of another machine is answered like one that does not exist. The same body sent by the
  // owner gets 200 below, so it is the sender that makes the difference here.
  EXPECT_EQ(call("POST", "/tasks/" + std::to_string(first) + "/progress", body, b).status, 404);
  EXPECT_EQ(call("POST", "/tasks/999/progress", body, a).status, 404);
  EXPECT_EQ(call("POST", "/tasks/" + std::to_string(first) + "/progress", body, a).status, 200);
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
}

// The steps share one task and depend on their order: what a batch may contain follows from the
// numbers accepted or refused before it. A refused number counts as sent, so the next batch may go
// on past it or send it again.
TEST_F(DevServiceTest, EventsMustArriveInSequence) {
  Claimed c = claimed();
  // Both ends are included, so run(4, 24) is 21 events, one over the limit, and run(4, 23) is
  // exactly 20. It needs no capture because `ev` is static.
  auto run = [](int64_t from, int64_t to) {
    json list = json::array();
    for (int64_t i = from; i <= to; ++i) list.push_back(ev(i));
    return list;
  };
  struct Step {
    const char* name;
    json events;
    int status;
    const char* violation;
  };
  // Traced: 0 to 3 are accepted, then 4 to 24 refused as too many, then 4 to 23 accepted. Event 26
  // therefore lacks only 25, since 24 was sent in the refused batch. In the same way 32 lacks 29
  // and 31, because 28 and 30 were sent just before. Lists of one use json::array, as a single
  // element in plain braces may be taken as a copy of that element.
  std::vector<Step> steps = {
      {"first batch", {ev(0), ev(1)}, 200, nullptr},
      {"retry of the same batch", {ev(0), ev(1)}, 200, nullptr},
      {"retry that grew", run(0, 3), 200, nullptr},
      {"empty batch", json::array(), 200, nullptr},
      {"more than 20", run(4, 24), 422, "21 events, more than 20"},
      {"the refused numbers sent again, put right", run(4, 23), 200, nullptr},
      {"a gap", json::array({ev(26)}), 422, "event 25 is missing"},
      {"the batch after a refused one", json::array({ev(25)}), 200, nullptr},
      {"a refused event", json::array({ev(26, "")}), 422, "empty body"},
      {"numbering on past the refused event", json::array({ev(27)}), 200, nullptr},
      {"a repeat with another content", json::array({ev(27, "changed")}), 422, "sent before with another content"},
      {"not one after another", {ev(28), ev(30)}, 422, "numbered one after another"},
      {"a gap past the refused numbers", json::array({ev(32)}), 422, "events 29, 31 are missing"},
      {"an image never uploaded",
       json::array({{{"sequence", 28}, {"kind", "image"}, {"body", "Picture"}, {"image", "77"}}}), 422,
       "did not upload"},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    svc.ClearViolations();
    Reply r = progress(c, s.events);
    EXPECT_EQ(r.status, s.status) << r.raw;
    if (s.violation) {
      expectViolation(s.violation);
    } else {
      EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
      EXPECT_EQ(r.body["data"], json({{"stop", false}}));
    }
  }
  std::vector<int64_t> seqs, want;
  // A copy, because Task returns its record by value and the loop below needs the events to
  // outlive that temporary.
  TaskRecord rec = *svc.Task(c.id);
  for (auto& e : rec.events) seqs.push_back(e.Sequence);
  // The accepted numbers are 0 to 23, 25 and 27. Numbers 24 and 26 were sent only in refused
  // batches, and the repeated ones are stored once.
  for (int64_t i = 0; i <= 23; ++i) want.push_back(i);
  want.insert(want.end(), {25, 27});
  EXPECT_EQ(seqs, want);
  // The steps answered with 200 are 7, the two retries and the empty batch among them; refused
  // requests are not counted.
  EXPECT_EQ(rec.progressCalls, 7);
}

// The limit of 3 counts claimed tasks that are not finished and not lost. One task is claimed by
// the helper and two here, so the next claim is refused although a task is waiting; finishing one
// makes room for it.
TEST_F(DevServiceTest, AMachineWorksOnThreeTasksAtOnce) {
  Claimed c = claimed();
  std::string id = std::to_string(c.id);
  for (int i = 0; i < 3; ++i) svc.Enqueue(c.token, {});
  for (int i = 0; i < 2; ++i) ASSERT_EQ(call("POST", "/tasks/claim", std::nullopt, c.token).status, 200);
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
  Reply fourth = call("POST", "/tasks/claim", std::nullopt, c.token);
  EXPECT_EQ(fourth.status, 409) << fourth.raw;
  expectViolation("3 tasks in progress");
  EXPECT_EQ(svc.Tasks().back().claimed, false) << "a refused claim hands out nothing";

  svc.ClearViolations();
  ASSERT_EQ(call("POST", "/tasks/" + id + "/finish", R"({"status":"succeeded"})", c.token).status, 204);
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, c.token).status, 200);
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();

  // A task whose runner went away stops counting after a while.
  Service quick(Options{.taskLostAfter = 50ms});
  // Three claims fill the limit and the fourth must arrive while they still count as heard from,
  // within 50 ms. The sleep of 80 ms then takes them past that time, and the same request succeeds
  // without any task having been finished.
  ASSERT_TRUE(quick.Start());
  std::string token = quick.AddMachine("mac");
  http::Request req{.method = "POST",
                    .url = quick.URL() + "/api/v1/runner/tasks/claim",
                    .headers = runnerHeaders(token),
                    .timeout = 5s};
  for (int i = 0; i < 4; ++i) quick.Enqueue(token, {});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(http::Do(base::Context::Background(), req)->status, 200);
  EXPECT_EQ(http::Do(base::Context::Background(), req)->status, 409);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(http::Do(base::Context::Background(), req)->status, 200);
}

// An injected 422 counts as a refusal of the events in that batch, so 0 and 1 are gone and
// numbering goes on at 2. After an injected 500 the same event is sent again and accepted. That
// leaves events 2 and 3 stored.
TEST_F(DevServiceTest, InjectedRefusalsLetTheNumberingGoOn) {
  Claimed c = claimed();
  svc.InjectFault({.method = "POST", .path = "/tasks/\\d+/progress", .status = 422});
  EXPECT_EQ(progress(c, {ev(0), ev(1)}).status, 422);
  EXPECT_EQ(progress(c, json::array({ev(2)})).status, 200);
  // This pattern names the whole path while the one above starts after the runner prefix; both
  // forms must match. Without a method the fault takes any method, and the default count of 1 uses
  // it up on the next match.
  svc.InjectFault({.path = "/api/v1/runner/tasks/\\d+/progress", .status = 500});
  EXPECT_EQ(progress(c, json::array({ev(3)})).status, 500);
  EXPECT_EQ(progress(c, json::array({ev(3)})).status, 200);
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
  EXPECT_EQ(svc.Task(c.id)->events.size(), 2u);
}

// Goes through the end of a task's life: a requested stop shows up in the progress answers, the
// first outcome is kept, and requests for the finished task are refused with 409.
TEST_F(DevServiceTest, StopSessionAndFinish) {
  Claimed c = claimed();
  std::string id = std::to_string(c.id);
  EXPECT_EQ(progress(c, json::array({ev(0)}), "s1").body["data"]["stop"], false);
  ASSERT_TRUE(svc.RequestStop(c.id));
  EXPECT_FALSE(svc.RequestStop(424242));
  EXPECT_EQ(progress(c, json::array(), "s1").body["data"]["stop"], true);
  EXPECT_EQ(progress(c, json::array(), "s2").body["data"]["stop"], true);
  // The session "s1" was sent twice and is listed once.
  EXPECT_EQ(svc.Task(c.id)->sessions, (std::vector<std::string>{"s1", "s2"}));

  std::string outcome =
      R"({"status":"cancelled","session_id":"s2","error":"stopped","printables":[{"name":"a.3mf","size":7}]})";
  // The outcome is sent from another thread so that WaitOutcome can already be waiting when it
  // arrives; the result is the same if the request wins.
  std::thread finisher([&] { EXPECT_EQ(call("POST", "/tasks/" + id + "/finish", outcome, c.token).status, 204); });
  auto o = svc.WaitOutcome(c.id, 5s);
  // Joined before the ASSERT below: a failed ASSERT returns at once, and destroying a thread that
  // is still joinable ends the whole program.
  finisher.join();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Status, "cancelled");
  EXPECT_EQ(o->Printables, (std::vector<api::Printable>{{"a.3mf", 7}}));

  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
  struct After {
    const char* name;
    std::string path, body, type;
  };
  // Even the identical outcome is refused and recorded. The picture case needs its own content
  // type, or it would fail on the header with 400 before the finished task mattered.
  for (const After& a : std::vector<After>{{"the same outcome", "/finish", outcome, "application/json"},
                                           {"another outcome", "/finish", R"({"status":"failed"})", "application/json"},
                                           {"progress", "/progress", R"({"events":[]})", "application/json"},
                                           {"a picture", "/images", "png", "application/octet-stream"}}) {
    SCOPED_TRACE(a.name);
    svc.ClearViolations();
    EXPECT_EQ(call("POST", "/tasks/" + id + a.path, a.body, c.token, {{"Content-Type", a.type}}).status, 409);
    expectViolation("finished");
  }
  // The accepted finish and the two refused ones from the table; the stored outcome is still the
  // first.
  EXPECT_EQ(svc.Task(c.id)->finishCalls, 3);
  EXPECT_EQ(svc.Task(c.id)->outcome->Status, "cancelled");
  // This new task is never claimed, so the wait runs out after 20 ms and gives nothing.
  EXPECT_FALSE(svc.WaitOutcome(svc.Enqueue(c.token, {}), 20ms));
}

TEST_F(DevServiceTest, PicturesKeepTheirBytesAndCaptions) {
  Claimed c = claimed();
  std::string path = "/tasks/" + std::to_string(c.id) + "/images";
  Headers octet = {{"Content-Type", "application/octet-stream"}};
  // The caption holds a space and an ampersand, so it survives only if it is escaped here and
  // unescaped by the service. The length of 6 is needed because the bytes contain a NUL, at which
  // a plain literal would end.
  Reply r1 = call("POST", path + "?name=" + http::QueryEscape("a b&c"), std::string("\x89PNG\0x", 6), c.token, octet);
  ASSERT_EQ(r1.status, 200) << r1.raw;
  ASSERT_TRUE(r1.body["data"]["id"].is_string());
  Reply r2 = call("POST", path, std::string("GIF89a"), c.token, octet);
  ASSERT_EQ(r2.status, 200) << r2.raw;
  auto pics = svc.Pictures(c.id);
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[0].caption, "a b&c");
  EXPECT_EQ(pics[0].bytes, std::string("\x89PNG\0x", 6));
  EXPECT_EQ(pics[1].caption, "");
  // The id is text in the answer but a number in the record, hence the conversion. An image event
  // names its picture by that text too.
  EXPECT_EQ(std::to_string(pics[0].id), r1.body["data"]["id"]);

  json image = {{"sequence", 0}, {"kind", "image"}, {"body", "a b&c"}, {"image", r1.body["data"]["id"]}};
  EXPECT_EQ(progress(c, json::array({image})).status, 200);
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();

  struct Case {
    const char* name;
    std::string query, body;
    int status;
    const char* violation;
  };
  // A caption is left out by leaving out the whole query, so an empty "?name=" is a fault. The
  // long one has 201 characters, one more than the limit.
  for (const Case& k :
       std::vector<Case>{{"empty name", "?name=", "x", 400, "without \"?name=\""},
                         {"bad escape", "?name=%zz", "x", 400, "not escaped"},
                         {"other query", "?name=a&size=3", "x", 400, "unknown part"},
                         {"empty picture", "", "", 422, "empty"},
                         {"long caption", "?name=" + std::string(201, 'a'), "x", 422, "more than 200"}}) {
    SCOPED_TRACE(k.name);
    svc.ClearViolations();
    EXPECT_EQ(call("POST", path + k.query, k.body, c.token, octet).status, k.status);
    expectViolation(k.violation);
  }
  svc.ClearViolations();
  // Two pictures are stored already and this adds 38 (2 to 39), which makes the 40 a task may
  // have. The refused uploads above did not count, or this loop would fail before its end.
  for (int i = 2; i < 40; ++i) ASSERT_EQ(call("POST", path, "p" + std::to_string(i), c.token, octet).status, 200);
  EXPECT_TRUE(svc.Violations().empty());
  EXPECT_EQ(call("POST", path, "one too many", c.token, octet).status, 403);
  expectViolation("at most 40");
}

// A question passes through both sides: the task asks and polls with its task token, while the
// machine lists and answers with the runner token. It can be answered once, and another machine or
// another task gets 404 for it.
TEST_F(DevServiceTest, QuestionsAreAskedByTasksAndAnsweredOnce) {
  Claimed c = claimed(api::Task{.Prompt = "do it", .Folder = "site"});
  std::string ask = R"({"tool_use_id":"use1:abc","tool":"Bash","input":"{\"command\":\"ls\"}"})";
  Reply q1 = call("POST", "/task/approvals", ask, c.taskToken);
  ASSERT_EQ(q1.status, 200) << q1.raw;
  EXPECT_EQ(q1.body["data"]["status"], "pending");
  int64_t qid = q1.body["data"]["id"];
  EXPECT_EQ(call("POST", "/task/approvals", ask, c.taskToken).body["data"]["id"], qid)
      << "the same key, the same question";

  // The entry joins the question with the prompt and folder of the task that asked it. Only
  // pending questions are listed, so the list is empty again once this one is answered.
  Reply list = call("GET", "/approvals", std::nullopt, c.token);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["data"],
            json::parse(R"([{"id":)" + std::to_string(qid) + R"(,"task_id":)" + std::to_string(c.id) +
                        R"(,"prompt":"do it","folder":"site","tool":"Bash","input":"{\"command\":\"ls\"}"}])"));
  std::string other = svc.AddMachine("other");
  EXPECT_EQ(call("GET", "/approvals", std::nullopt, other).body["data"], json::array());
  EXPECT_EQ(call("POST", "/approvals/" + std::to_string(qid), R"({"approve":true})", other).status, 404);

  std::string answer = "/approvals/" + std::to_string(qid);
  EXPECT_EQ(call("POST", answer, R"({"approve":true})", c.token).status, 204);
  // A second answer is refused, over HTTP and through the method alike, even though it differs;
  // the status read below stays "approved".
  EXPECT_EQ(call("POST", answer, R"({"approve":false})", c.token).status, 409);
  EXPECT_FALSE(svc.AnswerApproval(qid, false));
  EXPECT_EQ(call("GET", "/task/approvals/" + std::to_string(qid), std::nullopt, c.taskToken).body["data"],
            json({{"id", qid}, {"status", "approved"}}));
  EXPECT_EQ(call("GET", "/approvals", std::nullopt, c.token).body["data"], json::array());

  // A second task cannot read the first one's question.
  int64_t second = svc.Enqueue(c.token, {});
  Reply t2 = call("POST", "/tasks/claim", std::nullopt, c.token);
  ASSERT_EQ(t2.body["data"]["id"], second);
  EXPECT_EQ(call("GET", "/task/approvals/" + std::to_string(qid), std::nullopt, t2.body["data"]["token"]).status, 404);
  Reply q2 =
      call("POST", "/task/approvals", R"({"tool_use_id":"k","tool":"Edit","input":"x"})", t2.body["data"]["token"]);
  ASSERT_TRUE(svc.AnswerApproval(q2.body["data"]["id"], false));
  EXPECT_EQ(svc.Approvals().back().status, "denied");
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
}

// A token is given out only for repositories whose owner the task lists. "Acme" in the task and
// "acme/site" in the request match, so the case of the owner's name does not count.
TEST_F(DevServiceTest, GitHubTokensOnlyForTheTasksOwners) {
  Claimed c = claimed(api::Task{.GitHubOwners = {"Acme"}});
  std::string path = "/tasks/" + std::to_string(c.id) + "/github-token";
  svc.SetGitHubToken("ghs_other", 120s);
  Reply r = call("POST", path, R"({"repository":"acme/site"})", c.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["token"], "ghs_other");
  EXPECT_EQ(r.body["data"]["repository"], "acme/site");
  std::tm tm{};
  std::string at = r.body["data"]["expires_at"];
  ASSERT_NE(strptime(at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << at;
  // timegm reads the fields as UTC, as the trailing Z says; mktime would shift them by the local
  // time zone. The bounds around the 120 seconds leave room for the time being cut to whole
  // seconds and for a slow run.
  auto left = std::chrono::system_clock::from_time_t(timegm(&tm)) - std::chrono::system_clock::now();
  EXPECT_GT(left, 100s);
  EXPECT_LT(left, 125s);
  EXPECT_EQ(call("POST", path, R"({"repository":"evil/site"})", c.token).status, 403);
  // Only the successful request counts as a mint, not the refused owner just before.
  EXPECT_EQ(svc.GitHubMints(), 1);
  EXPECT_TRUE(svc.Violations().empty());
  EXPECT_EQ(call("POST", path, R"({"repository":"acme"})", c.token).status, 422);
  expectViolation("not owner/repo");
  // Its owner list would allow the repository, so the refusal comes from the task being isolated.
  // Unlike a foreign owner, this is recorded as a violation.
  Claimed isolated = claimed(api::Task{.Isolated = true, .GitHubOwners = {"acme"}});
  EXPECT_EQ(call("POST", "/tasks/" + std::to_string(isolated.id) + "/github-token", R"({"repository":"acme/site"})",
                 isolated.token)
                .status,
            403);
  expectViolation("isolated task");
}

// Each report replaces the list as a whole: the same body twice still gives one device but counts
// as two reports, and an empty list clears the devices.
TEST_F(DevServiceTest, DevicesAreStoredAsLastReported) {
  std::string token = svc.AddMachine("mac");
  std::string body = R"({"devices":[{"kind":"printer","identifier":"01S","name":"P1S","can_print":true,
    "status":"idle","progress":0}]})";
  ASSERT_EQ(call("PUT", "/devices", body, token).status, 204);
  ASSERT_EQ(call("PUT", "/devices", body, token).status, 204);
  auto d = svc.Devices(token);
  ASSERT_EQ(d.size(), 1u);
  // A progress of 0 that was sent is kept as 0, while the layer, which the body leaves out, stays
  // unset.
  EXPECT_EQ(d[0].Progress, 0);
  EXPECT_FALSE(d[0].Layer);
  EXPECT_EQ(svc.DeviceReports(token), 2);
  EXPECT_EQ(call("PUT", "/devices", R"({"devices":[]})", token).status, 204);
  EXPECT_TRUE(svc.Devices(token).empty());
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
}

TEST_F(DevServiceTest, FaultsAnswerDelayOrDrop) {
  std::string token = svc.AddMachine("mac");
  svc.InjectFault(
      {.method = "POST", .path = "/tasks/claim", .count = 2, .status = 503, .body = R"({"message":"busy"})"});
  // Its pattern matches any path, but the claims are POST and the control API is exempt, so it
  // stays unused until ClearFaults. Without that call the request for approvals below would take
  // it and answer 500.
  svc.InjectFault({.method = "GET", .path = ".*", .status = 500});
  for (int i = 0; i < 2; ++i) {
    Reply r = call("POST", "/tasks/claim", std::nullopt, token);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body["message"], "busy");
  }
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, token).status, 204) << "only the next 2 requests";
  EXPECT_EQ(call("GET", "/_control/state", std::nullopt, "", {}, false).status, 200) << "never the control API";
  svc.ClearFaults();
  EXPECT_EQ(call("GET", "/approvals", std::nullopt, token).status, 200);

  // libcurl sends a request again, once, when a reused connection closes
  // without an answer: two drops reach the caller as one failure.
  svc.InjectFault({.path = "/tasks/claim", .count = 2, .drop = true});
  Reply dropped = call("POST", "/tasks/claim", std::nullopt, token);
  EXPECT_EQ(dropped.status, 0) << dropped.raw;
  // A dropped request is still logged, with 0 where the answer's status would be.
  EXPECT_EQ(svc.Requests().back().status, 0);
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, token).status, 204);

  // A delay holds one request and no other; with a status it answers that.
  svc.InjectFault({.path = "/tasks/claim", .status = 429, .delay = 1s});
  // Atomic because the other thread sets it while this one reads it.
  std::atomic<bool> slowDone = false;
  std::thread slow([&] {
    EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, token).status, 429);
    slowDone = true;
  });
  // Until the slow one has taken the fault.
  for (auto until = base::Clock::now() + 10s; svc.FaultsLeft() > 0 && base::Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(svc.FaultsLeft(), 0u);
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, token).status, 204);
  // Read before the join, while the slow request should still be inside its delay of 1 second;
  // after the join the flag is set in any case.
  EXPECT_FALSE(slowDone) << "the delay held another connection";
  slow.join();
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
}

// Sends raw bytes on a fresh connection and reads until the service closes
// it (5 seconds at most): what came back.
std::string rawExchange(const std::string& url, const std::string& bytes) {
  // The address ends in ":PORT", so the port is what follows the last colon. Plain sockets are
  // used because an HTTP client would not send the wrongly framed requests this is for.
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each recv, so a connection that the service wrongly leaves open gives the bytes
  // received so far instead of hanging the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // send may take only part of the bytes, so the rest is sent in further rounds. A failure ends
    // the loop without giving up on the answer, because the service may close early on a request
    // it refuses.
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, 0);
      if (n <= 0) break;
      sent += size_t(n);
    }
    char buf[4096];
    // Ends at 0, when the service has closed the connection, or at -1 on an error or the time
    // limit; what was read until then is returned either way.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

// Checks that a request with broken framing ends its connection. Once the length of a body is in
// doubt, nobody can tell where the next request starts, so what follows must not be served.
TEST_F(DevServiceTest, MalformedHTTPIsAnsweredAndTheConnectionClosed) {
  std::string token = svc.AddMachine("mac");
  // Stops before the blank line that ends the headers, so that each case can add its own headers
  // and close the block itself.
  std::string head =
      "POST /api/v1/runner/tasks/claim HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n"
      "Content-Type: application/json\r\nUser-Agent: ovrin-runner\r\nAuthorization: Bearer " +
      token + "\r\n";
  // A well-formed request after each bad one on the same connection must not be served.
  std::string next = "GET /api/v1/runner/approvals HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* violation;
  };
  // The two orders of Content-Length and Transfer-Encoding are separate cases because a parser
  // meets the conflict at a different header in each. The padding of 70,000 bytes is above the
  // limit of 64 KiB, which is 65,536.
  std::vector<Case> cases = {
      {"Content-Length twice", head + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n", "400",
       "more than one Content-Length"},
      {"Content-Length listed twice", head + "Content-Length: 0, 0\r\n\r\n", "400", "more than one Content-Length"},
      {"Content-Lengths that disagree", head + "Content-Length: 0\r\nContent-Length: 4\r\n\r\n", "400", "disagree"},
      {"Content-Length then Transfer-Encoding",
       head + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400",
       "a Content-Length and a Transfer-Encoding"},
      {"Transfer-Encoding then Content-Length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", "400",
       "a Content-Length and a Transfer-Encoding"},
      {"a Transfer-Encoding that is not chunked", head + "Transfer-Encoding: gzip\r\n\r\n", "400", "is not chunked"},
      {"a chunk size that is not hex", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", "400",
       "not framed"},
      {"a chunk size past 64 bits", head + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n{}\r\n0\r\n\r\n",
       "400", "not framed"},
      {"an over-long header", head + "X-Padding: " + std::string(70000, 'a') + "\r\n\r\n", "431", "longer than 64 KiB"},
      {"not HTTP at all", "HELLO\r\n\r\n", "400", "not valid HTTP"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    svc.ClearViolations();
    std::string got = rawExchange(svc.URL(), k.request + next);
    // "HTTP/1.1 " is 9 characters and the status 3, so the first 12 hold both.
    EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + k.status) << got.substr(0, 300);
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 300);
    // The search starts at 1 to skip the first status line; a second one would mean that the
    // request in `next` was answered too.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "the request after it was served: " << got;
    expectViolation(k.violation);
  }
  // The service is still well: a proper request on a new connection is served without a fault.
  svc.ClearViolations();
  // "Connection: close" lets the exchange end as soon as the answer is sent, not when the receive
  // limit runs out. The status is 204 because the machine has no task queued.
  EXPECT_EQ(rawExchange(svc.URL(), head + "Content-Length: 0\r\nConnection: close\r\n\r\n").substr(0, 12),
            "HTTP/1.1 204");
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
}

TEST_F(DevServiceTest, StopDoesNotWaitForADelay) {
  std::string token = svc.AddMachine("mac");
  svc.InjectFault({.path = "/tasks/claim", .delay = 30s});
  // Status 0 alone proves little here, since the request's own limit of 5 seconds would give it
  // too. The time measured around Stop shows that the delay of 30 seconds was cut short.
  std::thread slow([&] { EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, token).status, 0); });
  // Gives the request time to reach the service and start its delay, so that Stop has a waiting
  // connection to close.
  std::this_thread::sleep_for(200ms);
  auto started = std::chrono::steady_clock::now();
  svc.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  slow.join();
}

TEST_F(DevServiceTest, ControlAPIActsForTheUser) {
  // Sends to the control API without the runner's headers; `call` still adds the key, because the
  // path starts with "/_".
  auto ctl = [&](const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                 Headers h = {}) { return call(method, "/_control" + path, std::move(body), "", std::move(h), false); };
  Reply m = ctl("POST", "/machines", R"({"name":"mac"})");
  ASSERT_EQ(m.status, 200) << m.raw;
  std::string token = m.body["data"]["token"];
  // The body names no machine, and the task goes to the one machine there is, as the claim below
  // shows.
  Reply t = ctl("POST", "/tasks", R"({"prompt":"hi","folder":"site"})");
  ASSERT_EQ(t.status, 200) << t.raw;
  int64_t id = t.body["data"]["id"];
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, token).body["data"]["prompt"], "hi");
  EXPECT_EQ(ctl("POST", "/tasks/" + std::to_string(id) + "/stop").status, 204);
  EXPECT_TRUE(svc.Task(id)->stop);
  EXPECT_EQ(ctl("POST", "/faults", R"({"path":"/tasks/claim","status":418})").status, 204);
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, token).status, 418);
  EXPECT_EQ(ctl("POST", "/tasks", R"({"prompt":1})").status, 422);

  Reply state = ctl("GET", "/state");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.body["data"]["tasks"][0]["task"]["token"], "[redacted]");
  // Searches the whole answer as text, so the token would be found in any field, not only in the
  // one checked above.
  EXPECT_EQ(state.raw.find(token), std::string::npos) << "the runner token is not shown";
  Reply log = ctl("GET", "/requests");
  EXPECT_EQ(log.raw.find(token), std::string::npos) << "the request log hides Authorization";

  // Another site's page, or a rebound host name, gets nothing.
  EXPECT_EQ(ctl("POST", "/tasks", R"({"prompt":"x"})", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(ctl("GET", "/state", std::nullopt, {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(call("POST", "/app/tasks", "machine=1&prompt=x", "", {{"Origin", "http://evil.example"}}, false).status,
            403);
  EXPECT_EQ(svc.Tasks().size(), 1u);
}

// Another account on this machine reaches loopback too: without this start's
// key it can neither queue a task (which would run an agent as the user),
// answer a question or open a terminal, nor read a page; the runner's own
// API keeps its tokens.
TEST_F(DevServiceTest, WithoutTheKeyNothingActsForTheUser) {
  Claimed c = claimed(api::Task{.Prompt = "mine"});
  // Copied out of `c` because the loop over the cases below uses that name for its own variable.
  std::string token = c.token;
  int64_t id = c.id;
  Reply asked = call("POST", "/task/approvals", json{{"tool_use_id", "t1"}, {"tool", "Bash"}, {"input", "ls"}}.dump(),
                     c.taskToken);
  ASSERT_EQ(asked.status, 200) << asked.raw;
  int64_t question = asked.body["data"]["id"];

  // Gives a key that is real but belongs to another service, for the second kind of header in the
  // loop.
  devservice::Service other;
  ASSERT_TRUE(other.Start());
  ASSERT_NE(other.Key(), svc.Key());  // a fresh one at each start
  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {
      {"POST", "/_control/tasks", R"({"prompt":"run this as them"})"},
      {"POST", "/_control/approvals/" + std::to_string(question), R"({"approve":true})"},
      {"POST", "/_control/pairings/confirm", "{}"},
      {"POST", "/_control/machines", R"({"name":"mine now"})"},
      {"GET", "/_control/state", ""},
      {"POST", "/terminal/open", json{{"task", id}, {"viewer_key", "x"}}.dump()},
      {"GET", "/app/tasks", ""},
      {"GET", "/pair?code=BCDF-1234", ""},
      {"GET", "/app/static/tasks.js", ""},
  };
  for (auto& c : cases) {
    // Four ways to lack the key: no key at all, another service's key, the right value under the
    // cookie name "ovrin_key_1", and the right key with one character added. The empty X-Ovrin-Key
    // removes the header that `call` would otherwise put in.
    for (Headers h : std::vector<Headers>{{{"X-Ovrin-Key", ""}},
                                          {{"X-Ovrin-Key", other.Key()}},
                                          {{"X-Ovrin-Key", ""}, {"Cookie", "ovrin_key_1=" + svc.Key()}},
                                          {{"X-Ovrin-Key", svc.Key() + "0"}}}) {
      std::optional<std::string> body;
      if (!c.body.empty()) body = c.body;
      Reply r = call(c.method, c.path, body, "", h, false);
      EXPECT_EQ(r.status, 403) << c.method << " " << c.path << " " << r.raw;
    }
  }
  // The refused requests also changed nothing: there is still the one task, the question is
  // unanswered and no machine was added.
  EXPECT_EQ(svc.Tasks().size(), 1u);
  EXPECT_EQ(svc.Approvals()[0].status, "pending");
  EXPECT_EQ(svc.Machines().size(), 1u);
  // The runner's API: its tokens, no key.
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, token).status, 204);

  // The address with the key: the key goes into the service's cookie, and
  // the page comes without it in the address; the cookie then opens the rest.
  auto pages = http::Do(base::Context::Background(), {.url = svc.PagesURL(), .timeout = 5s});
  ASSERT_TRUE(pages);
  // The answer is the redirect itself, not the page it leads to, which lets the test read the
  // Location and the cookie.
  EXPECT_EQ(pages->status, 303);
  EXPECT_EQ(pages->Header("Location"), "/app/tasks");
  std::string cookie = pages->Header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos) << cookie;
  // Cuts off the attributes after the first semicolon, since a browser sends back only the
  // "name=value" part.
  std::string kept = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(call("GET", "/app/tasks", std::nullopt, "", {{"X-Ovrin-Key", ""}, {"Cookie", kept}}, false).status, 200);
  EXPECT_EQ(
      call("GET", "/_control/state", std::nullopt, "", {{"X-Ovrin-Key", ""}, {"Cookie", "a=b; " + kept}}, false).status,
      200);
  auto pair = http::Do(base::Context::Background(),
                       {.url = svc.URL() + "/pair?code=BCDF-1234&key=" + svc.Key(), .timeout = 5s});
  ASSERT_TRUE(pair);
  // The key is taken out of the address while the rest of the query, the pairing code, stays.
  EXPECT_EQ(pair->Header("Location"), "/pair?code=BCDF-1234");
  auto wrong =
      http::Do(base::Context::Background(), {.url = svc.URL() + "/app/tasks?key=" + other.Key(), .timeout = 5s});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_TRUE(wrong->Header("Set-Cookie").empty());
  // The request list never shows the key.
  Reply log = call("GET", "/_control/requests", std::nullopt, "", {}, false);
  EXPECT_EQ(log.raw.find(svc.Key()), std::string::npos);
}

TEST_F(DevServiceTest, PagesComeFromMemoryUnderAStrictPolicy) {
  struct Case {
    const char* path;
    int status;
    const char* type;  // start of the Content-Type
  };
  for (const Case& k : std::vector<Case>{{"/pair?code=BCDF-1234", 200, "text/html"},
                                         {"/app/tasks", 200, "text/html"},
                                         {"/app/tasks/12", 200, "text/html"},
                                         {"/app/static/task.js", 200, "text/javascript"},
                                         {"/app/static/app.css", 200, "text/css"},
                                         {"/app/static/tasks.html", 404, "text/plain"},
                                         {"/app/static/../tasks.js", 404, "text/plain"},
                                         {"/app/tasks/12/x", 404, "text/plain"}}) {
    SCOPED_TRACE(k.path);
    // Built by hand because Reply keeps no headers, and the headers are what this test is about.
    http::Request req{.url = svc.URL() + k.path, .headers = {{"X-Ovrin-Key", svc.Key()}}, .timeout = 5s};
    auto r = http::Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, k.status);
    // Compares only the start, so that a charset after the type is allowed.
    EXPECT_EQ(r->Header("Content-Type").rfind(k.type, 0), 0u) << r->Header("Content-Type");
    if (k.status != 200) continue;
    std::string policy = r->Header("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  }
  // The policy allows no inline script, so none of the pages may carry one.
  static const RE2 inlineScript("(?i)<script(?:\\s[^>]*)?>\\s*[^<\\s]|\\son[a-z]+\\s*=|javascript:");
  // The pattern finds a script element with text inside, an attribute such as onclick= and a
  // "javascript:" address. An element that only loads a file, "<script src=...></script>", passes,
  // because its content starts with "<".
  for (const Asset& a : Assets()) {
    if (!base::EndsWith(a.name, ".html")) continue;
    EXPECT_FALSE(RE2::PartialMatch(a.bytes, inlineScript)) << a.name;
  }
  EXPECT_EQ(call("POST", "/app/tasks", "prompt=x", "", {}, false).status, 405);
}

TEST_F(DevServiceTest, ControlAPIServesThePages) {
  auto ctl = [&](const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    return call(method, "/_control" + path, std::move(body), "", {}, false);
  };
  // A pairing by its code, as the verification page reads it.
  json p = call("POST", "/pairings", R"({"name":"Mac <mini>","platform":"darwin/amd64"})").body["data"];
  Reply pairing = ctl("GET", "/pairings/" + p["user_code"].get<std::string>());
  ASSERT_EQ(pairing.status, 200) << pairing.raw;
  EXPECT_EQ(pairing.body["data"], json({{"user_code", p["user_code"]},
                                        {"name", "Mac <mini>"},
                                        {"platform", "darwin/amd64"},
                                        {"account", "dev@example.com"},
                                        {"state", "waiting"}}));
  EXPECT_EQ(ctl("GET", "/pairings/NOPE-0000").status, 404);

  // Machines say whether their runner was heard from lately.
  std::string token = svc.AddMachine("mac");
  // AddMachine alone does not count as hearing from the runner. The pairing above was not
  // confirmed, so this machine is the first in the list.
  EXPECT_EQ(ctl("GET", "/machines").body["data"][0]["online"], false);
  EXPECT_EQ(call("POST", "/tasks/claim", std::nullopt, token).status, 204);
  json machine = ctl("GET", "/machines").body["data"][0];
  EXPECT_EQ(machine["online"], true);
  EXPECT_TRUE(machine["last_seen"].is_string());

  // A page asks again with the version it has and gets 204 until something changes.
  int64_t id = svc.Enqueue(token, api::Task{.Prompt = "draw"});
  Reply all = ctl("GET", "/tasks?view=brief");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body["data"][0]["status"], "queued");
  Reply first = ctl("GET", "/tasks/" + std::to_string(id));
  // The version is read when nothing is in progress, so both requests with it get 204 until the
  // claim below changes the state.
  std::string version = std::to_string(ctl("GET", "/version").body["data"]["version"].get<uint64_t>());
  EXPECT_EQ(ctl("GET", "/tasks/" + std::to_string(id) + "?since=" + version).status, 204);
  EXPECT_EQ(ctl("GET", "/tasks?view=brief&since=" + version).status, 204);
  ASSERT_EQ(call("POST", "/tasks/claim", std::nullopt, token).status, 200);
  std::string path = "/tasks/" + std::to_string(id);
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  Reply pic = call("POST", path + "/images?name=shot", png, token, {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(pic.status, 200);
  ASSERT_EQ(call("POST", path + "/progress", json{{"events", {ev(0, "one"), ev(1, "two")}}}.dump(), token).status, 200);
  // The claim, picture and events came after `version`, so this is answered in full. With from=1
  // only the event numbered 1 is returned, while events_total still says 2.
  Reply later = ctl("GET", path + "?from=1&since=" + version);
  ASSERT_EQ(later.status, 200) << later.raw;
  json d = later.body["data"];
  EXPECT_EQ(d["status"], "running");
  EXPECT_EQ(d["events_from"], 1);
  EXPECT_EQ(d["events_total"], 2);
  EXPECT_EQ(d["events"], json::array({wire::EncodeEvent({1, "text", "two", ""})}));
  EXPECT_EQ(d["picture_list"][0]["caption"], "shot");
  EXPECT_EQ(ctl("GET", path + "?from=x").status, 422);

  // A picture is served as the picture it is, and nothing else as runnable.
  for (auto [bytes, type] : std::vector<std::pair<std::string, std::string>>{
           {png, "image/png"}, {"<svg onload=alert(1)>", "application/octet-stream"}}) {
    Reply up = call("POST", path + "/images", bytes, token, {{"Content-Type", "application/octet-stream"}});
    ASSERT_EQ(up.status, 200);
    http::Request req{.url = svc.URL() + "/_control/pictures/" + up.body["data"]["id"].get<std::string>(),
                      .headers = {{"X-Ovrin-Key", svc.Key()}},
                      .timeout = 5s};
    auto r = http::Do(base::Context::Background(), req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, bytes);
    EXPECT_EQ(r->Header("Content-Type"), type);
    EXPECT_NE(r->Header("Content-Security-Policy").find("sandbox"), std::string::npos);
  }
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
}

// What the pages say of a machine and of a task that waits for it: whether
// its runner asks for tasks, works on as many as it takes, or is there
// without asking (paused on its panel).
TEST(DevServiceMachines, SayWhetherTheyTakeTasks) {
  Options o;
  // Short, so that the sleeps of 350 ms below are enough to make a machine go quiet. The requests
  // between two states have to stay within it.
  o.onlineWithin = 300ms;
  Service svc(o);
  ASSERT_TRUE(svc.Start());
  auto request = [&](const std::string& method, const std::string& path, const std::string& token,
                     std::optional<std::string> body = std::nullopt) {
    http::Request req{.method = method, .url = svc.URL() + path, .timeout = 5s};
    // An empty token stands for the user, who sends the key; any other is sent as the runner's,
    // without the key.
    req.headers = token.empty() ? Headers{{"X-Ovrin-Key", svc.Key()}} : runnerHeaders(token);
    req.body = std::move(body);
    auto r = http::Do(base::Context::Background(), req);
    EXPECT_TRUE(r);
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  auto state = [&] { return request("GET", "/_control/machines", "")["data"][0]["state"].get<std::string>(); };
  std::string token = svc.AddMachine("mac");
  EXPECT_EQ(state(), "new");
  request("POST", "/api/v1/runner/tasks/claim", token);
  EXPECT_EQ(state(), "online");
  // Each task is claimed as soon as it is queued; the third one reaches the limit of 3, which
  // turns "online" into "busy".
  for (int i = 0; i < 3; ++i) {
    svc.Enqueue(token, api::Task{.Prompt = "work " + std::to_string(i)});
    request("POST", "/api/v1/runner/tasks/claim", token);
  }
  EXPECT_EQ(state(), "busy");
  // Ids count from 1 in a fresh service, so the three tasks are 1 to 3 here and in the loop that
  // finishes them.
  auto task = request("GET", "/_control/tasks/1", "")["data"];
  EXPECT_TRUE(task["claimed_at"].is_string());
  EXPECT_TRUE(task["ended_at"].is_null());
  EXPECT_EQ(task["terminals"], false);
  for (int i = 1; i <= 3; ++i) {
    request("POST", "/api/v1/runner/tasks/" + std::to_string(i) + "/finish", token,
            json{{"status", "succeeded"}, {"result", "done"}}.dump());
  }
  EXPECT_TRUE(request("GET", "/_control/tasks/1", "")["data"]["ended_at"].is_string());
  // Heard from, but asking for no task: paused; then not heard from at all.
  int64_t waiting = svc.Enqueue(token, api::Task{.Prompt = "later"});
  // Takes the last claim out of the 300 ms window. The device report then counts as hearing from
  // the runner but not as asking for a task, which is what tells "paused" from "offline".
  std::this_thread::sleep_for(350ms);
  request("PUT", "/api/v1/runner/devices", token, R"({"devices":[]})");
  EXPECT_EQ(state(), "paused");
  EXPECT_EQ(request("GET", "/_control/tasks/" + std::to_string(waiting), "")["data"]["machine_state"], "paused");
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(state(), "offline");
  EXPECT_TRUE(svc.Violations().empty()) << json(svc.Violations()).dump();
}

// Starts two services one after the other on the same state file. The block around the first ends
// it before the second loads the file, so the two do not write to it at the same time.
TEST(DevServiceState, PairingAndTasksSurviveARestart) {
  test::TempDir dir("devservice-");
  std::string file = dir / "state.json";
  std::string token;
  int64_t claimedId = 0, queuedId = 0;
  {
    Service svc(Options{.stateFile = file});
    ASSERT_TRUE(svc.Start());
    token = svc.AddMachine("mac");
    claimedId = svc.Enqueue(token, api::Task{.Prompt = "one"});
    queuedId = svc.Enqueue(token, api::Task{.Prompt = "two"});
    http::Request req{
        .method = "POST", .url = svc.URL() + "/api/v1/runner/tasks/claim", .headers = runnerHeaders(token)};
    ASSERT_EQ(http::Do(base::Context::Background(), req)->status, 200);
    req.url = svc.URL() + "/api/v1/runner/tasks/" + std::to_string(claimedId) + "/progress";
    req.body = R"({"events":[{"sequence":0,"kind":"text","body":"hi"}]})";
    ASSERT_EQ(http::Do(base::Context::Background(), req)->status, 200);
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::fs::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(token), std::string::npos) << "tokens are kept as digests";

  Service again(Options{.stateFile = file});
  ASSERT_TRUE(again.Start());
  ASSERT_EQ(again.Task(claimedId)->events.size(), 1u);
  // The address is taken anew because the second service picked its own free port. The token is
  // the one the first service gave out: it still works although the file holds only its digest.
  http::Request req{
      .method = "POST", .url = again.URL() + "/api/v1/runner/tasks/claim", .headers = runnerHeaders(token)};
  auto claim = http::Do(base::Context::Background(), req);
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->status, 200) << claim->body;
  // The first task was saved as claimed, so it is not handed out twice and the claim gets the
  // second one.
  EXPECT_EQ(json::parse(claim->body)["data"]["id"], queuedId);
  // The numbering of the claimed task carries on.
  req.url = again.URL() + "/api/v1/runner/tasks/" + std::to_string(claimedId) + "/progress";
  req.body = R"({"events":[{"sequence":1,"kind":"text","body":"again"}]})";
  EXPECT_EQ(http::Do(base::Context::Background(), req)->status, 200);
  EXPECT_TRUE(again.Violations().empty()) << json(again.Violations()).dump();
  // Stopped before the directory is removed, so that no serving thread is left to save state into
  // it.
  again.Stop();
  ASSERT_TRUE(base::fs::RemoveAll(dir.path));
}

}  // namespace
}  // namespace ovrin::devservice
