#include "internal/approve/approve.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/approve/mcp_peer_testing.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "tools/devservice/devservice.h"

namespace ovrin::approve {
namespace {

using namespace std::chrono_literals;
using testing::DenyText;
using testing::McpPeer;

constexpr auto kPoll = 10ms;

// Pins the key to a literal. Table computes its digest with the same formula as it expects, so
// only this test ties the formula to fixed output.
TEST(QuestionKey, IsTheCutIdentifierAndADigestOfToolAndInput) {
  // sha256("Bash\n{\"command\":\"ls\"}") starts with these 16 bytes.
  EXPECT_EQ(QuestionKey("toolu_01", "Bash", R"({"command":"ls"})"), "toolu_01:3def8390520b23ee38d810bbd40e58cf");
}

TEST(QuestionKey, Table) {
  // One byte over the 60-byte cut, so exactly one "a" is lost. In the last case, 59 bytes plus the
  // two-byte "é" also make 61, and the cut falls inside the character.
  std::string id61(61, 'a');
  struct Case {
    std::string id, tool, input;
    std::string wantPrefix;
  } cases[] = {
      {"toolu_01", "Bash", "{}", "toolu_01:"},
      {id61, "Bash", "{}", std::string(60, 'a') + ":"},
      {"", "Bash", "{}", ":"},
      // A character broken by the 60-byte cut becomes U+FFFD, never invalid text.
      {std::string(59, 'a') + "é", "Bash", "{}", std::string(59, 'a') + "\xEF\xBF\xBD:"},
  };
  for (auto& c : cases) {
    std::string key = QuestionKey(c.id, c.tool, c.input);
    // The cut is made on the raw digest, before the hex encoding: 16 bytes become 32 digits.
    std::string digest = base::Hex(base::Sha256(c.tool + "\n" + c.input).substr(0, 16));
    EXPECT_EQ(key, c.wantPrefix + digest) << c.id;
    EXPECT_EQ(key, QuestionKey(c.id, c.tool, c.input));
  }
  // Tool and input both count, and the input byte for byte.
  EXPECT_NE(QuestionKey("x", "Bash", "{}"), QuestionKey("x", "Write", "{}"));
  // Only the space after the colon differs, so this would fail if the input were parsed and
  // re-encoded before hashing.
  EXPECT_NE(QuestionKey("x", "Bash", R"({"a":1})"), QuestionKey("x", "Bash", R"({"a": 1})"));
  // Identifiers that differ only after byte 60 share a key when tool and input are equal.
  EXPECT_EQ(QuestionKey(id61, "Bash", "{}"), QuestionKey(id61 + "b", "Bash", "{}"));
}

// A task at the development service and its own client.
struct Service {
  devservice::Service svc;
  // Optional because the token it needs exists only once the constructor has claimed the task.
  std::optional<api::Client> client;

  Service() {
    EXPECT_TRUE(svc.Start());
    std::string runner = svc.AddMachine("mac");
    api::Task t;
    t.Prompt = "fix it";
    svc.Enqueue(runner, t);
    auto task = api::Client(svc.URL(), runner).Claim(base::Context::Background());
    EXPECT_TRUE(task && *task) << (task ? "no task" : task.error().Text());
    // A failed EXPECT does not leave the constructor, so a missing task must fall back to an empty
    // token instead of being dereferenced.
    client.emplace(svc.URL(), task && *task ? (*task)->Token : "");
  }
  // Runs after the members of a derived Bridge are gone. The future from std::async blocks in its
  // destructor, so Serve can no longer be sending requests when the violations are read.
  ~Service() { EXPECT_TRUE(svc.Violations().empty()) << base::Join(svc.Violations(), "\n"); }

  // Waits until n questions were posted.
  std::vector<devservice::ApprovalRecord> Pending(size_t n) {
    // On a timeout this records a failure but still returns what was posted, so callers must check
    // the size before indexing.
    EXPECT_TRUE(svc.WaitFor([&] { return svc.Approvals().size() >= n; }, 10s));
    return svc.Approvals();
  }
};

struct Pipe {
  // -1 marks an end this object does not hold, which the destructor then leaves alone.
  int r = -1, w = -1;
  Pipe() { EXPECT_EQ(::pipe2(&r, O_CLOEXEC), 0); }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Serve on pipes, on a thread of its own, with the test as its MCP peer.
struct Bridge : Service {
  Pipe in, out;
  // The write end moves to the peer, leaving -1 behind, so it is closed once and closing it really
  // ends Serve's input. The read end stays owned by the pipe. Both pipes must be declared before
  // the peer, which is initialized from them.
  McpPeer peer{std::exchange(in.w, -1), out.r};
  std::future<base::Result<void>> served;

  explicit Bridge(const base::Context& ctx = base::Context::Background()) {
    // The explicit async policy matters: a deferred call would not start until someone waited for
    // its result, and the peer would get no answers. Starting it in the body ensures that the
    // pipes and client are ready.
    served = std::async(std::launch::async, [this, ctx] { return Serve(ctx, *client, in.r, out.w, kPoll); });
  }
  ~Bridge() {
    peer.Close();
    // The future is no longer valid once Served has taken the result.
    if (served.valid()) {
      EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
    }
  }
  // Serve's result once it returned (within 10 seconds).
  base::Result<void> Served() {
    if (served.wait_for(10s) != std::future_status::ready) return base::Fail("Serve did not return");
    // get() empties the future, so Served may be called only once per Bridge.
    return served.get();
  }
};

// Both arguments are pasted in as raw JSON: id 1 gives a number, while a text id must bring its
// own quotes. That keeps the input's bytes exactly as the test wrote them.
std::string call(std::string_view id, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"approve","arguments":)" + std::string(arguments) + "}}";
}

TEST(Serve, AnswersTheProtocol) {
  Bridge b;
  testing::RunExchanges(b.peer);
  b.peer.Close();
  EXPECT_TRUE(b.Served());
}

TEST(Serve, ReadsLongLinesAndALastLineWithoutLineFeed) {
  Bridge b;
  // A call longer than a read chunk, then lines too long to keep (answered
  // from what shows of them as they pass), then a request the reader must
  // still find.
  std::string big = R"({"k":")" + std::string(300000, 'x') + R"("})";
  // The empty tool name gets the call denied without a question, so no user answer is needed here.
  b.peer.Send(call("1", R"({"tool_name":"","input":)" + big + "}"));
  // The padding alone equals the 64 MiB limit, so the envelope around it pushes each line over.
  const std::string pad(64u << 20, 'p');
  b.peer.Send(R"({"id":2,"method":"ping","pad":")" + pad + R"("})");
  // The method comes before the padding and the id after it, so the reader has to follow the whole
  // line to find both.
  b.peer.Send(R"({"method":"tools/call","params":{"arguments":{"tool_name":"Bash","input":{"pad":")" + pad +
              R"("}}},"id":"5"})");
  b.peer.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  // 128 MiB pass through the reader under the sanitizers, on a machine that
  // may be busy: give each answer time.
  std::map<std::string, std::string> answers;
  // The tools/call is answered on its own thread, so the order of answers is not fixed; they are
  // collected by id.
  for (int i = 0; i < 4; ++i) {
    auto line = b.peer.Next(120s);
    ASSERT_TRUE(line);
    answers[nlohmann::json::parse(*line)["id"].dump()] = *line;
  }
  EXPECT_EQ(b.peer.Decision(answers["1"], "1"), DenyText(kNotUnderstood));
  EXPECT_EQ(answers["2"], R"({"jsonrpc":"2.0","id":2,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(b.peer.Decision(answers[R"("5")"], R"("5")"),
            DenyText(std::string(kUnreadable) + "it is longer than 64 MiB."));
  EXPECT_EQ(answers["3"], R"({"jsonrpc":"2.0","id":3,"result":{}})");

  // With no line feed, this request is still in Serve's buffer when the input ends and must be
  // handled then.
  b.peer.Write(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  b.peer.Close();
  EXPECT_EQ(b.peer.Next(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_TRUE(b.Served());
  EXPECT_TRUE(b.svc.Approvals().empty());
}

TEST(Serve, QuestionsWaitTogetherAndAreAnsweredInTheUsersOrder) {
  Bridge b;
  // The input goes to the service and back to Claude Code byte for byte.
  const std::string bash = R"({"command": "rm -rf build",  "description":"Clean"})";
  // In this raw string, \n is a backslash and an "n". A real line feed would split the request in
  // two.
  const std::string write = R"({"file_path":"/tmp/x","content":"é\n"})";
  b.peer.Send(call("1", R"({"tool_name":"Bash","input":)" + bash + R"(,"tool_use_id":"toolu_A"})"));
  b.peer.Send(call(R"("two")", R"({"tool_use_id":"toolu_B","input":)" + write + R"(,"tool_name":"Write"})"));
  auto asked = b.Pending(2);
  ASSERT_EQ(asked.size(), 2u);
  // The two calls run on separate threads and may be posted in either order; sorting puts Bash at
  // 0 and Write at 1.
  std::sort(asked.begin(), asked.end(), [](auto& x, auto& y) { return x.tool < y.tool; });
  EXPECT_EQ(asked[0].tool, "Bash");
  EXPECT_EQ(asked[0].input, bash);
  EXPECT_EQ(asked[0].key, QuestionKey("toolu_A", "Bash", bash));
  EXPECT_EQ(asked[1].input, write);
  EXPECT_EQ(asked[1].key, QuestionKey("toolu_B", "Write", write));
  EXPECT_FALSE(b.peer.Next(50ms)) << "answered before the user did";

  // The second call is answered first, which shows that a waiting question does not hold up
  // another.
  ASSERT_TRUE(b.svc.AnswerApproval(asked[1].id, false));
  auto denied = b.peer.Next();
  ASSERT_TRUE(denied);
  EXPECT_EQ(b.peer.Decision(*denied, R"("two")"), DenyText(kUserDenied));

  ASSERT_TRUE(b.svc.AnswerApproval(asked[0].id, true));
  auto allowed = b.peer.Next();
  ASSERT_TRUE(allowed);
  EXPECT_EQ(b.peer.Decision(*allowed, "1"), R"({"behavior":"allow","updatedInput":)" + bash + "}");

  b.peer.Close();
  EXPECT_TRUE(b.Served());
}

TEST(Serve, RefusesCallsItCannotUnderstandWithoutAsking) {
  Bridge b;
  const char* arguments[] = {
      R"({"tool_name":"","input":{"a":1}})",
      R"({"tool_name":"Bash"})",
      R"({"tool_name":"Bash","input":{},"tool_use_id":7})",
      R"({"tool_name":5,"input":{}})",
      R"("Bash")",
      R"(null)",
  };
  // Waiting for each answer before sending the next call ties a failure to its arguments. One bad
  // member spoils the whole call: with tool_use_id 7, the valid name "Bash" is dropped too.
  for (size_t i = 0; i < std::size(arguments); ++i) {
    b.peer.Send(call(std::to_string(i), arguments[i]));
    auto line = b.peer.Next();
    ASSERT_TRUE(line) << arguments[i];
    EXPECT_EQ(b.peer.Decision(*line, std::to_string(i)), DenyText(kNotUnderstood)) << arguments[i];
  }
  b.peer.Send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})");
  auto line = b.peer.Next();
  ASSERT_TRUE(line);
  EXPECT_EQ(b.peer.Decision(*line, "9"), DenyText(kNotUnderstood));
  EXPECT_TRUE(b.svc.Approvals().empty());
}

// The end of the input, or of Serve's context, stops the questions still
// waiting: their deny answers are written before Serve returns.
TEST(Serve, StopsWaitingQuestionsAtTheEnd) {
  for (bool closeInput : {true, false}) {
    SCOPED_TRACE(closeInput ? "input closed" : "context cancelled");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Bridge b(ctx);
    b.peer.Send(call("1", R"({"tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"t"})"));
    // The question must be posted before the end comes; otherwise the test might not stop one that
    // is really waiting.
    b.Pending(1);
    if (closeInput) {
      b.peer.Close();
    } else {
      // The input stays open here, so Serve has to leave its read because of the context, and must
      // not report that as a read error.
      cancel();
    }
    EXPECT_TRUE(b.Served());
    // Serve has returned, so the answer is in the pipe already.
    auto line = b.peer.Next(0ms);
    ASSERT_TRUE(line);
    EXPECT_EQ(b.peer.Decision(*line, "1"), DenyText(kStopped));
  }
}

TEST(Serve, ReturnsTheReadError) {
  Service s;
  Pipe out;
  auto r = Serve(base::Context::Background(), *s.client, 1000, out.w, kPoll);  // not an open descriptor
  ASSERT_FALSE(r);
}

// Asking directly, as the other agents' adapters do.

// Answers the first question posted with `approve` once `ready` holds.
std::jthread answerWhen(
    Service& s, bool approve, std::function<bool()> ready = [] { return true; }) {
  return std::jthread([&s, approve, ready] {
    if (!s.svc.WaitFor([&] { return !s.svc.Approvals().empty() && ready(); }, 10s)) return;
    s.svc.AnswerApproval(s.svc.Approvals().front().id, approve);
  });
}

// A fault of the development service for the next `count` requests.
devservice::Fault fault(std::string method, std::string path, int count, int status, std::string body = "",
                        bool drop = false) {
  return {.method = std::move(method),
          .path = std::move(path),
          .count = count,
          .status = status,
          .body = std::move(body),
          .drop = drop};
}

TEST(Ask, RetriesPassingFailuresAndEndsOnRefusals) {
  struct Case {
    std::string name;
    devservice::Fault fault;
    bool allowed;
    std::string message;
  } cases[] = {
      {"post 403", fault("POST", "/task/approvals", 1, 403, R"({"message":"the task is over"})"), false,
       "Permission could not be asked for: the task is over"},
      {"post 404 without a message", fault("POST", "/task/approvals", 1, 404, "<html>"), false,
       "Permission could not be asked for: Ovrin answered 404 Not Found"},
      {"post 408", fault("POST", "/task/approvals", 2, 408), true, ""},
      {"post 429", fault("POST", "/task/approvals", 2, 429), true, ""},
      {"post 500", fault("POST", "/task/approvals", 2, 500), true, ""},
      {"post dropped", fault("POST", "/task/approvals", 2, 0, "", true), true, ""},
      {"read 503", fault("GET", "/task/approvals/\\d+", 3, 503), true, ""},
      {"read 422", fault("GET", "/task/approvals/\\d+", 1, 422, R"({"message":"no"})"), false,
       "Permission could not be asked for: no"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.svc.InjectFault(c.fault);
    // Answer only once the faults are used up, so that the reads go on through them.
    auto faulted = [&] {
      int n = 0;
      for (auto& r : s.svc.Requests()) n += r.status == c.fault.status || r.status == 0;
      return n >= c.fault.count;
    };
    std::jthread answer;
    if (c.allowed) answer = answerWhen(s, true, faulted);
    auto [allowed, message] =
        Ask(base::Context::Background(), *s.client, "toolu_1", "Bash", kPoll, R"({"command":"ls"})");
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(message, c.message);
    // Every read asked for the question that was posted.
    auto asked = s.svc.Approvals();
    for (auto& r : s.svc.Requests()) {
      if (r.method == "GET") {
        EXPECT_EQ(r.path, "/api/v1/runner/task/approvals/" + std::to_string(asked.at(0).id));
      }
    }
  }
}

TEST(Ask, EndsWithTheUsersAnswerOrTheContext) {
  {
    Service s;
    auto answer = answerWhen(s, false);
    auto ask = MakeAsker(*s.client, kPoll);
    EXPECT_EQ(ask(base::Context::Background(), "t", "Bash", "{}"), std::make_pair(false, std::string(kUserDenied)));
  }
  {
    Service s;
    // Nobody answers, so only the timeout, ten poll intervals long, can end this Ask.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    EXPECT_EQ(Ask(ctx, *s.client, "t", "Bash", kPoll, "{}"), std::make_pair(false, std::string(kStopped)));
    EXPECT_EQ(s.svc.Approvals().size(), 1u);
  }
  {
    Service s;
    for (auto [label, input] : {std::pair<std::string, std::string>{"", "{}"}, {"Bash", ""}}) {
      EXPECT_EQ(Ask(base::Context::Background(), *s.client, "t", label, kPoll, input),
                std::make_pair(false, std::string(kNotUnderstood)));
    }
    // Claiming the task already made requests, so the paths are checked instead of expecting an
    // empty list.
    for (auto& r : s.svc.Requests()) EXPECT_EQ(r.path.find("approvals"), std::string::npos) << r.path;
  }
}

}  // namespace
}  // namespace ovrin::approve
