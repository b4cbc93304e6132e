#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "internal/api/api.h"
#include "internal/base/log.h"
#include "testing/http_server_testing.h"

namespace ovrin::api {
namespace {

using test::Answer;
using test::HttpServer;
using test::Reply;
using test::Seen;

constexpr char kToken[] = "tok-3f9a1c";

Context bg() { return Context::Background(); }

// Lower-cased header names → values, to compare a request's headers whole.
std::map<std::string, std::string> headerMap(const Seen& s) {
  std::map<std::string, std::string> m;
  for (auto& [k, v] : s.headers) m[base::ToLowerASCII(k)] = v;
  return m;
}

TEST(Client, SendsExactlyTheAgreedHeaders) {
  HttpServer srv([](const Seen&) { return Answer(204); });
  Client with(srv.URL() + "/", kToken);  // the trailing slash is dropped
  Client without(srv.URL(), "");
  ASSERT_TRUE(with.Claim(bg()));
  ASSERT_TRUE(without.Approvals(bg()));
  ASSERT_TRUE(with.Picture(bg(), 3, "", "\x89PNG"));
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 3u);

  std::string host = srv.URL().substr(7);
  using H = std::map<std::string, std::string>;
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/runner/tasks/claim");
  EXPECT_EQ(headerMap(seen[0]), (H{{"host", host},
                                   {"accept", "application/json"},
                                   {"content-type", "application/json"},
                                   {"user-agent", "ovrin-runner"},
                                   {"authorization", std::string("Bearer ") + kToken},
                                   {"content-length", "0"}}));
  EXPECT_EQ(seen[0].body, "");
  // No token: no Authorization header at all; a bodiless GET still names its type.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/api/v1/runner/approvals");
  EXPECT_EQ(headerMap(seen[1]), (H{{"host", host},
                                   {"accept", "application/json"},
                                   {"content-type", "application/json"},
                                   {"user-agent", "ovrin-runner"}}));
  EXPECT_EQ(seen[2].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[2].body, "\x89PNG");
}

TEST(Client, ClaimAnswers) {
  std::atomic<int> status{204};
  HttpServer srv([&](const Seen&) {
    return Answer(status, R"({"data":{"id":42,"thread_id":7,"prompt":"fix it","token":"tt","github_owners":["a"]}})");
  });
  Client c(srv.URL(), kToken);

  auto none = c.Claim(bg());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  // 202 carries no task either: it is never decoded.
  status = 202;
  auto accepted = c.Claim(bg());
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_FALSE(accepted->has_value());

  status = 200;
  auto got = c.Claim(bg());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  Task want;
  want.ID = 42;
  want.ThreadID = 7;
  want.Prompt = "fix it";
  want.Token = "tt";
  want.GitHubOwners = {"a"};
  EXPECT_EQ(**got, want);
}

TEST(Client, NoContentAndAcceptedAreNeverDecoded) {
  for (int status : {202, 204}) {
    HttpServer srv([&](const Seen&) {
      Reply r = Answer(status);
      if (status == 202) r = Answer(202, "<html>not json</html>");
      return r;
    });
    Client c(srv.URL(), kToken);
    json out = "untouched";
    auto r = c.Call(bg(), "POST", "/x", nullptr, &out);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, status);
    EXPECT_EQ(out, "untouched");
    auto stop = c.Progress(bg(), 1, "", {});
    ASSERT_TRUE(stop) << status << ": " << stop.error().Text();
    EXPECT_FALSE(*stop);
  }
}

TEST(Client, ErrorAnswers) {
  struct Case {
    Reply reply;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {Answer(404, R"({"message":"no such task"})"), 404, "no such task"},
      {Answer(502, "<html><body>Bad Gateway</body></html>", "Content-Type: text/html\r\n"), 502,
       "Ovrin answered 502 Bad Gateway"},
      {Answer(500, R"({"message":""})"), 500, "Ovrin answered 500 Internal Server Error"},
      {Answer(429, R"({"message":5})"), 429, "Ovrin answered 429 Too Many Requests"},
      {Answer(409), 409, "Ovrin answered 409 Conflict"},
      {Answer(401, R"(["message"])"), 401, "Ovrin answered 401 Unauthorized"},
      {Reply{"HTTP/1.1 599 Odd Thing\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}, 599,
       "Ovrin answered 599 Odd Thing"},
      // A redirect is an answer like any other; the client never follows it.
      {Answer(302, "", "Location: /api/v1/runner/elsewhere\r\n"), 302, "Ovrin answered 302 Found"},
      // A hostile service's message forges no log line, sends no escape to a
      // terminal, and is no longer than the texts from outside are kept.
      {Answer(403, R"({"message":"denied\n2026/01/01 10:00:00 paired with https://ovrin.app as you@example.org"})"),
       403, "denied\\n2026/01/01 10:00:00 paired with https://ovrin.app as you@example.org"},
      {Answer(400, R"({"message":"\u001b[2J\u001b]0;owned\u0007"})"), 400, "\\x1b[2J\\x1b]0;owned\\x07"},
      {Answer(400, R"({"message":")" + std::string(4 << 20, 'm') + R"("})"), 400,
       std::string(base::kOutsideLimit, 'm') + "..."},
      {Reply{"HTTP/1.1 599 Odd\x1b[1mThing\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}, 599,
       "Ovrin answered 599 Odd\\x1b[1mThing"},
  };
  for (const Case& tc : cases) {
    HttpServer srv([&](const Seen& s) { return s.target == "/api/v1/runner/elsewhere" ? Answer(204) : tc.reply; });
    Client c(srv.URL(), kToken);
    auto r = c.Claim(bg());
    ASSERT_FALSE(r) << tc.message;
    EXPECT_EQ(r.error().Status(), tc.status);
    EXPECT_EQ(base::StatusOf(r.error()), tc.status);
    EXPECT_EQ(r.error().Text(), tc.message);
    EXPECT_EQ(srv.Requests().size(), 1u) << tc.message;
  }
}

TEST(Client, BadAnswersAreErrorsWithStatusZero) {
  std::string huge = R"({"data":{"prompt":")" + std::string(9u << 20, 'x') + R"("}})";
  struct Case {
    std::string name;
    Reply reply;
    std::string prefix;  // of the error text
  };
  std::vector<Case> cases = {
      {"not json", Answer(200, "<html>hello</html>"), "Ovrin's answer was not understood: "},
      {"empty", Answer(200, ""), "Ovrin's answer was not understood: "},
      {"wrong shape", Answer(200, R"({"data":{"id":"42"}})"), "Ovrin's answer was not understood: "},
      {"data not a task", Answer(200, R"({"data":[1,2]})"), "Ovrin's answer was not understood: "},
      {"not an object", Answer(200, R"([{"data":{}}])"), "Ovrin's answer was not understood: "},
      {"over 8 MiB", Answer(200, huge), "Ovrin's answer was not understood: "},
      {"closed half way",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"data\":{\"id\":"}, ""},
      {"closed before answering", Reply{""}, ""},
      {"never answers", Reply{"", true}, ""},
  };
  for (const Case& tc : cases) {
    HttpServer srv([&](const Seen&) { return tc.reply; });
    Client c(srv.URL(), kToken);
    // Only the answer that never comes waits for the limit; the others must
    // not run into it on a slow machine (9 MiB under a sanitizer).
    c.timeout = tc.reply.hang ? std::chrono::milliseconds(300) : std::chrono::milliseconds(20000);
    auto r = c.Claim(bg());
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(base::StatusOf(r.error()), 0) << tc.name;
    EXPECT_TRUE(base::StartsWith(r.error().Text(), tc.prefix)) << tc.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text().find(kToken), std::string::npos) << tc.name;
    EXPECT_LT(r.error().Text().size(), 1000u) << tc.name;
  }
}

// Secrets reach the service only where they belong (the Authorization
// header): never in an error text, and never in the event and outcome texts,
// whoever wrote them there.
TEST(Client, SecretsStayOutOfTextsAndReports) {
  // Answers that do not decode, with a secret where the parser stops.
  for (const std::string& answer : {std::string(R"({"data":{"id":1,"token":"SECRET-answer-1)"),
                                    std::string("{\"data\":{\"token\":\"SECRET-answer-2\x01\"}}"),
                                    std::string(R"({"data":{"token":SECRET-answer-3}})")}) {
    HttpServer srv([&](const Seen&) { return Answer(200, answer); });
    auto r = Client(srv.URL(), kToken).Claim(bg());
    ASSERT_FALSE(r) << answer;
    EXPECT_TRUE(base::StartsWith(r.error().Text(), "Ovrin's answer was not understood: line 1, column "))
        << r.error().Text();
    EXPECT_EQ(r.error().Text().find("SECRET"), std::string::npos) << r.error().Text();
  }

  // A server address with user information fails without showing it.
  std::string closed;
  {
    HttpServer gone([](const Seen&) { return Answer(204); });
    closed = gone.URL();
  }
  auto r = Client("http://ann:SECRET-pw@" + closed.substr(7), kToken).Claim(bg());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::StartsWith(r.error().Text(), "Post \"http://***@127.0.0.1:")) << r.error().Text();

  // The tokens a client holds or is given are masked in what it reports.
  HttpServer srv([](const Seen& s) {
    if (s.target.ends_with("/claim")) return Answer(200, R"({"data":{"id":8,"token":"SECRET-task-token"}})");
    if (s.target.ends_with("/github-token")) {
      return Answer(200, R"({"data":{"token":"ghs_SECRET-gh","expires_at":"2030-01-01T00:00:00Z"}})");
    }
    return Answer(200, R"({"data":{}})");
  });
  Client c(srv.URL(), "SECRET-runner-token");
  ASSERT_TRUE(c.Claim(bg()));
  ASSERT_TRUE(c.GitHubToken(bg(), 8, "a/b"));
  ASSERT_TRUE(c.Progress(bg(), 8, "", {{0, "tool", "git push https://x:ghs_SECRET-gh@github.com/a/b", ""}}));
  ASSERT_TRUE(c.Finish(
      bg(), 8, Outcome{"failed", "", "said SECRET-task-token", "token SECRET-runner-token refused", "", "", {}}));
  ASSERT_TRUE(c.Devices(bg(), {Device{.Kind = "printer", .Identifier = "P", .Error = "no SECRET-task-token"}}));
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].body, R"({"events":[{"sequence":0,"kind":"tool","body":"git push https://***@github.com/a/b"}]})");
  EXPECT_EQ(seen[3].body, R"({"status":"failed","result":"said ***","error":"token *** refused"})");
  EXPECT_NE(seen[4].body.find(R"("error":"no ***")"), std::string::npos) << seen[4].body;
  for (const Seen& s : seen) EXPECT_EQ(s.Header("Authorization"), "Bearer SECRET-runner-token");
}

TEST(Client, NoServerIsATransportError) {
  std::string url;
  {
    HttpServer gone([](const Seen&) { return Answer(204); });
    url = gone.URL();
  }
  auto r = Client(url, kToken).Claim(bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(base::StatusOf(r.error()), 0);
  EXPECT_EQ(r.error().Text().find(kToken), std::string::npos);
}

TEST(Client, CancellingTheContextEndsTheRequestAtOnce) {
  HttpServer srv([](const Seen&) { return Reply{"", true}; });
  Client c(srv.URL(), kToken);
  auto [ctx, cancel] = base::WithCancel(bg());
  std::jthread canceller([&, cancel = cancel] {
    while (srv.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel();
  });
  auto r = c.Claim(ctx);
  ASSERT_FALSE(r);
  // Ended by the cancellation, long before the 30-second limit.
  EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Text();
  EXPECT_EQ(base::StatusOf(r.error()), 0);
}

// Each endpoint: its method, address and exact body, and what it makes of
// the answer.
TEST(Client, Endpoints) {
  struct Case {
    std::string name;
    std::function<void(const Client&)> call;
    std::string method, target, body;
    Reply reply = Answer(204);
  };
  Machine bare{"darwin/amd64", "1.4.0", "", {}, {}, "", {}};
  Machine full{"darwin/amd64",
               "1.4.0",
               "max",
               {{"site", true, "me/site"}, {"notes", false, ""}},
               {{"claude", "max"}, {"codex", ""}},
               "pk1",
               {"code", "print"}};
  Device idle{"printer", "01P",        "Shelf",      "",           true,         "idle",
              "",        std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""};
  Device busy{"printer", "01Q", "Desk", "X1C", true, "printing", "cube", 0, 0, 1, 120, "jam"};
  auto ok = [](auto r) { ASSERT_TRUE(r) << r.error().Text(); };
  std::vector<Case> cases = {
      {"describe without login", [&](const Client& c) { ok(c.Describe(bg(), bare)); }, "PUT", "/api/v1/runner",
       R"({"platform":"darwin/amd64","version":"1.4.0","folders":[],"programs":[],"kinds":[],)"
       R"("claude_login":null,"terminal_key":null})"},
      {"describe", [&](const Client& c) { ok(c.Describe(bg(), full)); }, "PUT", "/api/v1/runner",
       R"({"platform":"darwin/amd64","version":"1.4.0","folders":[{"name":"site","git":true,"repo":"me/site"},)"
       R"({"name":"notes","git":false}],"programs":[{"id":"claude","login":"max"},{"id":"codex","login":""}],)"
       R"("kinds":["code","print"],"claude_login":"max","terminal_key":"pk1"})"},
      {"unpair", [&](const Client& c) { ok(c.Unpair(bg())); }, "DELETE", "/api/v1/runner", ""},
      {"progress, nothing to say",
       [&](const Client& c) {
         auto r = c.Progress(bg(), 9, "", {});
         ok(r);
         EXPECT_FALSE(*r);
       },
       "POST", "/api/v1/runner/tasks/9/progress", R"({"events":[]})", Answer(200, R"({"data":{"stop":false}})")},
      {"progress, stopped",
       [&](const Client& c) {
         auto r = c.Progress(bg(), 9, "s-1", {{0, "text", "hi", ""}, {1, "image", "Picture", "img7"}});
         ok(r);
         EXPECT_TRUE(*r);
       },
       "POST", "/api/v1/runner/tasks/9/progress",
       R"({"events":[{"sequence":0,"kind":"text","body":"hi"},{"sequence":1,"kind":"image","body":"Picture",)"
       R"("image":"img7"}],"session_id":"s-1"})",
       Answer(200, R"({"data":{"stop":true}})")},
      {"picture with caption",
       [&](const Client& c) {
         auto r = c.Picture(bg(), 4, "a b&c=d/é", "PNGBYTES");
         ok(r);
         EXPECT_EQ(*r, "p1");
       },
       "POST", "/api/v1/runner/tasks/4/images?name=a+b%26c%3Dd%2F%C3%A9", "PNGBYTES",
       Answer(201, R"({"data":{"id":"p1"}})")},
      {"picture without caption", [&](const Client& c) { ok(c.Picture(bg(), 4, "", "")); }, "POST",
       "/api/v1/runner/tasks/4/images", "", Answer(200, R"({"data":{"id":"p2"}})")},
      {"finish",
       [&](const Client& c) {
         ok(c.Finish(bg(), 5, Outcome{"cancelled", "", "", "", "", "", {}}));
       },
       "POST", "/api/v1/runner/tasks/5/finish", R"({"status":"cancelled"})"},
      {"finish with everything",
       [&](const Client& c) {
         ok(c.Finish(bg(), 5, Outcome{"succeeded", "s", "done", "e", "ovrin/task-1", "diff", {{"a.3mf", 12}}}));
       },
       "POST", "/api/v1/runner/tasks/5/finish",
       R"({"status":"succeeded","session_id":"s","result":"done","error":"e","branch":"ovrin/task-1",)"
       R"("diff":"diff","printables":[{"name":"a.3mf","size":12}]})"},
      {"github token",
       [&](const Client& c) {
         auto r = c.GitHubToken(bg(), 6, "me/site");
         ok(r);
         EXPECT_EQ(r->Token, "ghs_x");
         EXPECT_EQ(r->Repository, "me/site");
         EXPECT_EQ(FormatTime(r->ExpiresAt), "2024-05-01T12:00:00.5Z");
       },
       "POST", "/api/v1/runner/tasks/6/github-token", R"({"repository":"me/site"})",
       Answer(200, R"({"data":{"token":"ghs_x","expires_at":"2024-05-01T14:00:00.5+02:00","repository":"me/site"}})")},
      {"devices, none", [&](const Client& c) { ok(c.Devices(bg(), {})); }, "PUT", "/api/v1/runner/devices",
       R"({"devices":[]})"},
      {"devices",
       [&](const Client& c) {
         ok(c.Devices(bg(), {idle, busy}));
       },
       "PUT", "/api/v1/runner/devices",
       R"({"devices":[{"kind":"printer","identifier":"01P","name":"Shelf","can_print":true,"status":"idle"},)"
       R"({"kind":"printer","identifier":"01Q","name":"Desk","model":"X1C","can_print":true,"status":"printing",)"
       R"("job":"cube","progress":0,"remaining_minutes":0,"layer":1,"total_layers":120,"error":"jam"}]})"},
      {"approvals",
       [&](const Client& c) {
         auto r = c.Approvals(bg());
         ok(r);
         EXPECT_EQ(*r, (std::vector<Approval>{{3, 9, "p", "f", "Bash", "ls"}, {4, 0, "", "", "", ""}}));
       },
       "GET", "/api/v1/runner/approvals", "",
       Answer(200, R"({"data":[{"id":3,"task_id":9,"prompt":"p","folder":"f","tool":"Bash","input":"ls"},{"id":4}]})")},
      {"approvals, null list",
       [&](const Client& c) {
         auto r = c.Approvals(bg());
         ok(r);
         EXPECT_TRUE(r->empty());
       },
       "GET", "/api/v1/runner/approvals", "", Answer(200, R"({"data":null})")},
      {"answer", [&](const Client& c) { ok(c.Answer(bg(), 3, true)); }, "POST", "/api/v1/runner/approvals/3",
       R"({"approve":true})"},
      {"ask",
       [&](const Client& c) {
         auto r = c.Ask(bg(), "toolu_1", "Bash", "{\"command\":\"ls\"}");
         ok(r);
         EXPECT_EQ(*r, (Question{11, "pending"}));
       },
       "POST", "/api/v1/runner/task/approvals",
       R"({"tool_use_id":"toolu_1","tool":"Bash","input":"{\"command\":\"ls\"}"})",
       Answer(201, R"({"data":{"id":11,"status":"pending"}})")},
      {"asked",
       [&](const Client& c) {
         auto r = c.Asked(bg(), 11);
         ok(r);
         EXPECT_EQ(*r, (Question{11, "approved"}));
       },
       "GET", "/api/v1/runner/task/approvals/11", "", Answer(200, R"({"data":{"id":11,"status":"approved"}})")},
      {"open relay",
       [&](const Client& c) {
         auto r = c.OpenRelay(bg());
         ok(r);
         EXPECT_EQ(*r, (Relay{"wss://relay/x", "t1"}));
       },
       "POST", "/api/v1/runner/relay", "", Answer(200, R"({"data":{"url":"wss://relay/x","ticket":"t1"}})")},
      {"claim terminal",
       [&](const Client& c) {
         auto r = c.ClaimTerminal(bg(), "a/b c?");
         ok(r);
         EXPECT_EQ(r->ViewerKey, "vk");
         EXPECT_EQ(r->Task.ID, 8);
         EXPECT_EQ(r->Task.SessionID, "s");
       },
       "POST", "/api/v1/runner/terminals/a%2Fb%20c%3F/claim", "",
       Answer(200, R"({"data":{"viewer_key":"vk","task":{"id":8,"session_id":"s"}}})")},
      {"claim terminal, dot segment", [&](const Client& c) { ok(c.ClaimTerminal(bg(), "..")); }, "POST",
       "/api/v1/runner/terminals/%2E%2E/claim", "", Answer(200, R"({"data":{}})")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpServer srv([&](const Seen&) { return tc.reply; });
    Client c(srv.URL(), kToken);
    tc.call(c);
    auto seen = srv.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, tc.method);
    EXPECT_EQ(seen[0].target, tc.target);
    EXPECT_EQ(seen[0].body, tc.body);
    EXPECT_EQ(seen[0].Header("Authorization"), std::string("Bearer ") + kToken);
  }
}

TEST(Client, StartPairingSendsNoToken) {
  HttpServer srv([](const Seen&) {
    return Answer(200, R"({"data":{"device_code":"dc","user_code":"AB-12","verification_url":"https://o/p",)"
                       R"("interval":5,"expires_in":600}})");
  });
  auto p = Client(srv.URL(), kToken).StartPairing(bg(), "Mac", "darwin/amd64");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, (Pairing{"dc", "AB-12", "https://o/p", 5, 600}));
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/runner/pairings");
  EXPECT_EQ(seen[0].body, R"({"name":"Mac","platform":"darwin/amd64"})");
  EXPECT_FALSE(seen[0].Has("Authorization"));
}

// The service's answers to the polls, in turn; the last one repeats.
struct Polls {
  std::vector<Reply> replies;
  std::atomic<size_t> next{0};
  Reply operator()(const Seen&) {
    size_t i = next++;
    return replies[std::min(i, replies.size() - 1)];
  }
};

TEST(Client, AwaitPairingPollsUntilPaired) {
  Polls polls{{Answer(429), Answer(503, "<html>down</html>"), Answer(202), Reply{""}, Answer(500),
               Answer(200, R"({"data":{"token":"rt","name":"Mac","account":"me@x"}})")}};
  HttpServer srv([&](const Seen& s) { return polls(s); });
  Pairing p{"dc", "AB-12", "https://o/p", 2, 600};
  auto r = Client(srv.URL(), kToken).AwaitPairing(bg(), p, std::chrono::milliseconds(1));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Paired{"rt", "Mac", "me@x"}));
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 6u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/api/v1/runner/pairings/token");
    EXPECT_EQ(s.body, R"({"device_code":"dc"})");
    EXPECT_FALSE(s.Has("Authorization"));
  }
}

TEST(Client, AwaitPairingEndsOnRefusal) {
  for (int status : {400, 403, 404, 410}) {
    Polls polls{{Answer(202), Answer(status, R"({"message":"the code has expired"})")}};
    HttpServer srv([&](const Seen& s) { return polls(s); });
    Pairing p{"dc", "", "", 0, 0};
    auto r = Client(srv.URL(), "").AwaitPairing(bg(), p, std::chrono::milliseconds(1));
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(base::StatusOf(r.error()), status);
    EXPECT_EQ(r.error().Text(), "the code has expired");
    EXPECT_EQ(srv.Requests().size(), 2u);
  }
}

TEST(Client, AwaitPairingEndsWithTheContext) {
  HttpServer srv([](const Seen&) { return Answer(202); });
  auto [ctx, cancel] = base::WithCancel(bg());
  std::jthread canceller([&, cancel = cancel] {
    while (srv.Requests().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto r = Client(srv.URL(), "").AwaitPairing(ctx, Pairing{"dc", "", "", 1, 0}, std::chrono::milliseconds(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Text();
}

}  // namespace
}  // namespace ovrin::api
