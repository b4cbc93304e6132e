/*
 * Checks how Pi is driven on three levels: single decisions such as permissions, labels,
 * arguments, environment and versions; the line-by-line conversation handler; and whole runs of a
 * process. For the handler, small builders make the JSON lines that Pi would print, a fixture
 * feeds them in, and Recorder keeps what was sent, reported and asked. For whole runs, the same
 * lines become steps of a scripted fake agent, whose log and child process are examined
 * afterwards. Questions to the user are answered on a thread of their own, so what they touch in
 * Recorder is behind a mutex, and tests do not rely on the order of those answers.
 */
#include "internal/program/pi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/program/fake_agent_testing.h"

namespace ovrin::program {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using testing::json;

// A task folder with what a real one holds, and a folder beside it that the
// task must not reach without asking.
class PiAllowsTest : public ::testing::Test {
 protected:
  // Builds the tree anew for each test, since gtest makes a new fixture object each time. A failed
  // ASSERT here keeps the test body from running on half a tree.
  void SetUp() override {
    task = tmp / "task";
    outside = tmp / "outside";
    for (const char* d : {"task/src", "task/.git/hooks", "task/sub/.Pi", "outside"}) {
      ASSERT_TRUE(base::fs::MakeDirs(tmp / d));
    }
    // The files that must be refused exist too, such as outside/secret, so a refusal in the table
    // cannot come merely from a missing target.
    for (const char* f : {"task/src/a.txt", "task/file.txt", "task/.git/config", "outside/secret"}) {
      ASSERT_TRUE(base::fs::WriteFile(tmp / f, "x"));
    }
    // The links cover the ways a path can change folder: an absolute link out, an absolute link
    // back in, and a relative one that has to be read from the folder holding the link, not from
    // the working directory.
    ASSERT_EQ(::symlink(outside.c_str(), (task + "/link-out").c_str()), 0);
    ASSERT_EQ(::symlink((task + "/src").c_str(), (task + "/link-in").c_str()), 0);
    ASSERT_EQ(::symlink("src", (task + "/link-rel").c_str()), 0);
    // The target is missing but its parent exists, so writing through this link would create a
    // file outside the task. The check must therefore see the link itself and not take the name
    // for a new file.
    ASSERT_EQ(::symlink((outside + "/not-yet").c_str(), (task + "/dangling").c_str()), 0);
    // A second name for the task folder, used to pass the root itself through a link.
    ASSERT_EQ(::symlink(task.c_str(), (tmp / "task-link").c_str()), 0);
  }
  TempDir tmp;
  std::string task, outside;
};

TEST_F(PiAllowsTest, PathsAgainstARealTree) {
  // The input is raw JSON text rather than a parsed value, so the table can also hold text that
  // does not parse and values of the wrong type.
  struct Case {
    const char* tool;
    std::string input;
    bool allowed;
  };
  auto path = [](const std::string& p) { return json{{"path", p}}.dump(); };
  // An empty or absent path is refused for read, which needs a file, but means the task folder
  // itself for grep, find and ls. Dots are followed: src/../../outside/secret climbs from task/src
  // to the folder above task and ends in outside. For writes, .git and .pi are matched as whole
  // path components without regard to case, so .GiT/config is refused while x.git/file passes.
  // Reading .git/config stays allowed. Tool names do take case into account: Read is not read.
  std::vector<Case> cases = {
      // Reads inside the folder, however they are written.
      {"read", path("src/a.txt"), true},
      {"read", path(task + "/src/a.txt"), true},
      {"read", path("./src/../src/a.txt"), true},
      {"read", path("link-in/a.txt"), true},
      {"read", path("link-rel/a.txt"), true},
      {"read", path(".git/config"), true},
      {"read", path(""), false},
      {"read", "{}", false},
      {"grep", R"({"pattern":"x"})", true},
      {"find", path(""), true},
      {"ls", "{}", true},
      {"ls", "null", true},
      // Out of the folder.
      {"read", path("../outside/secret"), false},
      {"read", path("src/../../outside/secret"), false},
      {"read", path(outside + "/secret"), false},
      {"read", path("link-out/secret"), false},
      {"ls", path("/"), false},
      {"ls", path(".."), false},
      // Written for Pi to expand.
      {"read", path("~/secret"), false},
      {"read", path("@src/a.txt"), false},
      {"read", path("file:///etc/passwd"), false},
      {"read", path("src/file:a.txt"), false},
      // Writes: new files and folders inside are fine; links and .git or .pi are not.
      {"write", path("new/deeper/file.txt"), true},
      {"edit", path("src/a.txt"), true},
      {"write", path("link-out/new.txt"), false},
      {"write", path("dangling"), false},
      {"write", path("file.txt/below"), false},
      {"write", path(".git/hooks/pre-commit"), false},
      {"edit", path(".GiT/config"), false},
      {"write", path("sub/.Pi/settings.json"), false},
      {"write", path("sub/.pi"), false},
      {"write", path("x.git/file"), true},
      {"write", "{}", false},
      // Tools never allowed, and inputs that do not decode.
      {"bash", R"({"command":"ls"})", false},
      {"Read", path("src/a.txt"), false},
      {"web_fetch", R"({"url":"https://example.com"})", false},
      {"read", R"({"path":5})", false},
      {"read", "[]", false},
      {"read", "not json", false},
      {"ls", "", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(piAllows(task, tc.tool, tc.input), tc.allowed) << tc.tool << " " << tc.input;
  }
  // The folder itself given through a link, and a folder that is not there.
  EXPECT_TRUE(piAllows(tmp / "task-link", "read", path("src/a.txt")));
  // The root is given through its link here, and climbing out of it must still be noticed.
  EXPECT_FALSE(piAllows(tmp / "task-link", "read", path("../outside/secret")));
  // With the same input ls is allowed in a folder that exists, so the refusal comes from the
  // missing root.
  EXPECT_FALSE(piAllows(tmp / "gone", "ls", "{}"));
}

TEST_F(PiAllowsTest, RealPathResolvesWhatExistsAndKeepsTheRest) {
  // The temporary folder may itself lie behind a link, as /tmp does on macOS, so the expected
  // values start from its resolved path and not from tmp.path.
  std::string real = *base::fs::RealPath(tmp.path);
  EXPECT_EQ(realPath(task + "/link-in/a.txt"), real + "/task/src/a.txt");
  // Neither x nor y exists. The part that does exist, link-out, is resolved to outside, and the
  // remaining names are appended unchanged.
  EXPECT_EQ(realPath(task + "/link-out/x/y"), real + "/outside/x/y");
  // The src/.. pair cancels out and the doubled slash collapses, which leaves task/new/file
  // although new does not exist.
  EXPECT_EQ(realPath(task + "/src/../new//file"), real + "/task/new/file");
  // A dangling link has no real path, unlike a name that is simply absent: nullopt tells the
  // caller that the place cannot be determined. The same goes for anything below it and for a name
  // below a plain file.
  EXPECT_EQ(realPath(task + "/dangling"), std::nullopt);
  EXPECT_EQ(realPath(task + "/dangling/below"), std::nullopt);
  EXPECT_EQ(realPath(task + "/file.txt/below"), std::nullopt);
}

TEST(PiLabel, NamesAndMainArguments) {
  struct Case {
    const char* tool;
    const char* args;
    const char* label;
  };
  // The label is a display name plus the first usable argument. For grep the path wins over the
  // pattern, giving "grep: src", and the pattern serves when no path is given. An empty or
  // non-string value is passed over for the next candidate, so an empty command with path p gives
  // "Bash: p". With a repeated key the last value counts. Arguments that are empty or not an
  // object leave the name alone, and the ovrin_ prefix is dropped.
  std::vector<Case> cases = {
      {"bash", R"({"command":"ls -la","timeout":5})", "Bash: ls -la"},
      {"read", R"({"path":"src/a.txt","offset":3})", "Read: src/a.txt"},
      {"grep", R"({"pattern":"TODO","path":"src"})", "grep: src"},
      {"find", R"({"pattern":"*.ts"})", "find: *.ts"},
      {"web_fetch", R"({"url":"https://example.com"})", "WebFetch: https://example.com"},
      {"ovrin_search_notes", R"({"query":"cats","title":"t"})", "search_notes: cats"},
      {"ovrin_x", "{}", "x"},
      {"bash", R"({"command":"","path":"p"})", "Bash: p"},
      {"bash", R"({"command":5,"title":"t"})", "Bash: t"},
      {"bash", R"({"command":"first","command":"last"})", "Bash: last"},
      {"write", R"({"content":"x"})", "Write"},
      {"edit", R"(["path"])", "Edit"},
      {"edit", "", "Edit"},
      {"custom_tool", R"({"url":"u\n2"})", "custom_tool: u\n2"},
  };
  for (const auto& tc : cases) EXPECT_EQ(piLabel(tc.tool, tc.args), tc.label) << tc.tool << " " << tc.args;
}

TEST(PiArgs, RunAndResume) {
  struct Case {
    bool isolated;
    std::string session;
    // What follows the fixed arguments; the isolation flags come before the session.
    std::vector<std::string> tail;
  };
  for (const auto& tc : std::vector<Case>{
           {false, "", {}},
           {true, "", {"--no-extensions", "--no-mcp", "--no-approve"}},
           {false, "s-1", {"--session", "s-1"}},
           {true, "s-1", {"--no-extensions", "--no-mcp", "--no-approve", "--session", "s-1"}},
       }) {
    Request req;
    req.Isolated = tc.isolated;
    req.SessionID = tc.session;
    // The vectors are compared in order, so this pins the position of each argument and not just
    // its presence.
    std::vector<std::string> want = {
        "--mode", "rpc", "--extension", "/p/ovrin-runner.js", "--append-system-prompt", "/p/context.md"};
    want.insert(want.end(), tc.tail.begin(), tc.tail.end());
    EXPECT_EQ(piRunArgs(req, "/p/ovrin-runner.js", "/p/context.md"), want);
  }
  auto ctx = base::Context::Background();
  EXPECT_EQ(*piArgs(ctx, "/bin/pi", "/w", "s-2", false), (std::vector<std::string>{"--session", "s-2"}));
  // Here the session comes first and the isolation flags follow, the reverse of piRunArgs.
  EXPECT_EQ(*piArgs(ctx, "/bin/pi", "/w", "s-2", true),
            (std::vector<std::string>{"--session", "s-2", "--no-extensions", "--no-mcp", "--no-approve"}));
}

TEST(PiRunEnv, TheServiceOnlyForTasksThatMayUseIt) {
  TempDir bin;
  Request req;
  // The folder is still empty, so there is no node beside Pi and the first two results must hold
  // no PATH entry.
  req.Binary = bin / "pi";
  req.MCPURL = "http://127.0.0.1:1/mcp/7";
  req.Token = "task-token";
  EXPECT_EQ(piRunEnv(req),
            (std::vector<std::string>{"OVRIN_MCP_URL=http://127.0.0.1:1/mcp/7", "OVRIN_TASK_TOKEN=task-token"}));
  req.Isolated = true;
  // The URL and token are still set in the request; isolation alone keeps them out of the
  // environment.
  EXPECT_EQ(piRunEnv(req), std::vector<std::string>{});
  // A node beside Pi (an nvm install) comes first on its search path.
  ASSERT_TRUE(base::fs::WriteFile(bin / "node", "#!/bin/sh\n", 0755));
  // The request is still isolated, so PATH is the single entry: the search path is adjusted
  // whether or not the task may use the service.
  auto env = piRunEnv(req);
  ASSERT_EQ(env.size(), 1u);
  // The colon in the expected prefix makes the folder a complete first entry rather than the start
  // of a longer path.
  EXPECT_TRUE(base::StartsWith(env[0], "PATH=" + bin.path + ":")) << env[0];
}

TEST(PiPackage, TooOldOnesAreNamed) {
  TempDir root;
  struct Case {
    const char* name;
    const char* version;
    bool tooOld;
  };
  // The package name is judged before the number: under the first name even 1.2.0 is too old,
  // though it is above 0.99.0. Under the second, 0.98.2 is too old and 0.99.0 is not. Numbers are
  // compared part by part, and a package that states no version is not called too old.
  for (const auto& tc : std::vector<Case>{{"@mariozechner/pi-coding-agent", "0.73.1", true},
                                          {"@mariozechner/pi-coding-agent", "1.2.0", true},
                                          {"@earendil-works/pi-coding-agent", "0.80.3", true},
                                          {"@earendil-works/pi-coding-agent", "0.98.2", true},
                                          {"@earendil-works/pi-coding-agent", "0.99.0", false},
                                          {"@earendil-works/pi-coding-agent", "1.10.0", false},
                                          {"@earendil-works/pi-coding-agent", "", false}}) {
    SCOPED_TRACE(std::string(tc.name) + " " + tc.version);
    // The layout npm makes: bin/pi -> ../lib/node_modules/<package>/dist/cli.js.
    ASSERT_TRUE(base::fs::RemoveAll(root / "pkg"));
    ASSERT_TRUE(base::fs::MakeDirs(root / "pkg/dist/bundle"));
    json pkg = {{"name", tc.name}, {"engines", {{"node", ">=22.19.0"}}}};
    // An empty version in the table leaves the key out of package.json altogether.
    if (*tc.version) pkg["version"] = tc.version;
    ASSERT_TRUE(base::fs::WriteFile(root / "pkg/package.json", pkg.dump()));
    // This nearer package.json has no name. The search that climbs from dist/bundle/cli.js must
    // pass it by and go on to the one in pkg, or the name and the node version below would not be
    // found.
    ASSERT_TRUE(base::fs::WriteFile(root / "pkg/dist/bundle/package.json", R"({"type":"module"})"));
    ASSERT_TRUE(base::fs::WriteFile(root / "pkg/dist/bundle/cli.js", "#!/usr/bin/env node\n", 0755));
    ::unlink((root / "pi").c_str());
    // The target is relative to the folder of the link. The link from the previous round is
    // removed just before, because symlink fails when the name already exists.
    ASSERT_EQ(::symlink("pkg/dist/bundle/cli.js", (root / "pi").c_str()), 0);

    auto found = piPackageOf(root / "pi");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, tc.name);
    // The ">=" of the engines entry is stripped, so the bare number can be compared and shown in
    // messages.
    EXPECT_EQ(found->node, "22.19.0");
    auto old = piTooOld(*found);
    EXPECT_EQ(bool(old), tc.tooOld);
    // The result is the message for the user, and it must name the package to install instead.
    if (old) {
      EXPECT_NE(old->find(std::string(kPiPackage)), std::string::npos) << *old;
      // Neither the login check nor a run starts it.
      EXPECT_EQ(piLogin(base::Context::Background(), root / "pi"), "");
      // No callbacks are passed: the run is expected to end before there is anything to report,
      // with the same message behind a "Pi: " prefix.
      Request req;
      req.Binary = root / "pi";
      req.Private = root.path;
      Outcome out = runPi(base::Context::Background(), req, nullptr, nullptr);
      ASSERT_TRUE(out.Err);
      EXPECT_EQ(out.Err->Text(), "Pi: " + *old);
    }
  }
  // The fake agent belongs to no Pi package, which gives an empty result and not an error. The
  // other tests depend on this to start it at all.
  EXPECT_FALSE(piPackageOf(testing::fakeAgent()));
}

TEST(PiNode, TooOldANodeIsSaid) {
  TempDir root, nodes;
  ASSERT_TRUE(base::fs::MakeDirs(root / "dist"));
  ASSERT_TRUE(base::fs::WriteFile(
      root / "package.json",
      R"({"name":"@earendil-works/pi-coding-agent","version":"1.10.0","engines":{"node":">=22.19.0"}})"));
  ASSERT_TRUE(base::fs::WriteFile(root / "dist/cli.js", "#!/usr/bin/env node\nimport x from 'y';\n", 0755));
  // Puts a shell script in place of node that prints the given version, replacing the one before.
  // The lambda returns nothing because ASSERT needs a void function; a failure leaves the lambda,
  // not the test.
  auto node = [&](const std::string& version) {
    ASSERT_TRUE(base::fs::WriteFile(nodes / "node", "#!/bin/sh\necho " + version + "\n", 0755));
  };
  // The folder of the fake node comes first, so it is found before a node installed on the
  // machine.
  std::vector<std::string> env = {"PATH=" + nodes.path + ":/usr/bin:/bin"};
  node("v20.20.2");
  EXPECT_EQ(piNodeProblem(base::Context::Background(), root / "dist/cli.js", env),
            "it needs Node.js 22.19.0 or newer, and " + nodes.path + "/node (the node on its search path) is v20.20.2");
  // Exactly the required version is enough.
  node("v22.19.0");
  EXPECT_EQ(piNodeProblem(base::Context::Background(), root / "dist/cli.js", env), std::nullopt);
  // The major number decides before the minor one: 23.1.0 is newer than 22.19.0 although 1 is less
  // than 19.
  node("v23.1.0");
  EXPECT_EQ(piNodeProblem(base::Context::Background(), root / "dist/cli.js", env), std::nullopt);
  // No node at all, and a Pi that is no node script.
  EXPECT_EQ(piNodeProblem(base::Context::Background(), root / "dist/cli.js", {"PATH=" + root.path}),
            "it needs Node.js 22.19.0 or newer, and there is none on its search path");
  EXPECT_EQ(piNodeProblem(base::Context::Background(), testing::fakeAgent(), env), std::nullopt);
}

// What a conversation sent and reported.
struct Recorder {
  base::Mutex mu;
  std::vector<json> sent OVRIN_GUARDED_BY(mu);
  // These two are appended to without the lock, so read them after the conversation has returned.
  std::vector<std::string> events, sessions;
  struct Question {
    std::string id, label, input;
  };
  std::vector<Question> asked OVRIN_GUARDED_BY(mu);
  // What the asker answers. It refuses by default, so a test that wants consent must set it first.
  bool allow OVRIN_GUARDED_BY(mu) = false;

  Send send() {
    return [this](const json& j) {
      base::MutexLock l(mu);
      sent.push_back(j);
    };
  }
  EventFn onEvent() {
    return [this](const Event& e) {
      // An event becomes one string, with the picture data in brackets when there is some, so a
      // whole conversation can be compared as a list: "image: Picture [PNG1]".
      events.push_back(e.Kind + ": " + e.Body + (e.Picture ? " [" + e.Picture->Data + "]" : ""));
    };
  }
  SessionFn onSession() {
    return [this](const std::string& s) { sessions.push_back(s); };
  }
  // Stands in for the user. The reason "no" goes along with a refusal and is empty when the call
  // is allowed.
  Asker asker() {
    return [this](const base::Context&, const std::string& id, const std::string& label, const std::string& input) {
      base::MutexLock l(mu);
      asked.push_back({id, label, input});
      return std::pair<bool, std::string>(allow, allow ? "" : "no");
    };
  }
  // A copy lets the test look through the messages without holding the mutex that answering
  // threads need.
  std::vector<json> sentCopy() {
    base::MutexLock l(mu);
    return sent;
  }
  std::vector<Question> askedCopy() {
    base::MutexLock l(mu);
    return asked;
  }
};

// Lines as Pi writes them.
json status(const std::string& key, const std::string& text = "asking") {
  return {{"type", "extension_ui_request"},
          {"id", "st-" + key},
          {"method", "setStatus"},
          {"statusKey", key},
          {"statusText", text}};
}
// The signal that the extension has loaded and will ask before tools run. It has to arrive before
// the state answer, or the conversation is ended with an error.
const json kReady = status("ovrin-runner");
// The id matches the one in kGetState; the session id in the data is what the run reports and
// returns.
json stateAnswer(const std::string& session = "sess-1") {
  return {{"id", "state"},
          {"type", "response"},
          {"command", "get_state"},
          {"success", true},
          {"data", {{"sessionId", session}, {"isStreaming", false}, {"model", {{"id", "m"}}}}}};
}
// The disposition says what became of the prompt: "started" and "queued" let the conversation go
// on, "handled" ends it at once.
json promptAnswer(const std::string& disposition = "started") {
  return {{"id", "prompt"},
          {"type", "response"},
          {"command", "prompt"},
          {"success", true},
          {"data", {{"disposition", disposition}}}};
}
json failed(const std::string& id, const std::string& error) {
  return {{"id", id},
          {"type", "response"},
          {"command", id == "state" ? "get_state" : "prompt"},
          {"success", false},
          {"error", error}};
}
// The stop reason, not the presence of text, tells whether the message ended well; "error" and
// "aborted" carry their explanation in errorMessage.
json assistant(json content, const std::string& stop = "stop", const std::string& error = "") {
  json m = {{"role", "assistant"}, {"content", std::move(content)}, {"stopReason", stop}};
  if (!error.empty()) m["errorMessage"] = error;
  return {{"type", "message_end"}, {"message", m}};
}
json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
// A parent id marks a call made from within another tool call. Such calls are not reported as
// events.
json toolStart(const std::string& tool, json args, const std::string& parent = "") {
  json j = {{"type", "tool_execution_start"}, {"toolCallId", "c1"}, {"toolName", tool}, {"args", std::move(args)}};
  if (!parent.empty()) j["parentToolCallId"] = parent;
  return j;
}
// The question travels as JSON text inside the message string. There are two ids: the user is
// asked under "call-u1", while the reply to Pi must carry the outer "u1". The title tells the
// runner's own permission questions from dialogs of other extensions.
json confirm(const std::string& id, const std::string& tool, json input, const std::string& title = "ovrin-runner") {
  json q = {{"id", "call-" + id}, {"tool", tool}, {"input", std::move(input)}};
  return {{"type", "extension_ui_request"}, {"id", id}, {"method", "confirm"}, {"title", title}, {"message", q.dump()}};
}
json uiAnswer(const std::string& id, bool confirmed) {
  return {{"type", "extension_ui_response"}, {"id", id}, {"confirmed", confirmed}};
}
const json kSettled = {{"type", "agent_settled"}, {"aborted", false}};
// The stream tests do not see this request among the sent messages; it is expected in the scripted
// runs, where runPi drives the process.
const json kGetState = {{"id", "state"}, {"type", "get_state"}};
json prompt(const std::string& p) { return {{"id", "prompt"}, {"type", "prompt"}, {"message", p}}; }

class PiStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to exist for a read of a.txt to count as inside the folder and be confirmed
    // without asking.
    ASSERT_TRUE(base::fs::WriteFile(work / "a.txt", "x"));
    req.Dir = work.path;
    req.Prompt = "do it";
    req.Ask = rec.asker();
  }
  // Feeds the lines; how many were handled before one said the conversation is over.
  size_t feed(const std::vector<json>& lines) {
    // Each call starts a new stream, while the recorder keeps what earlier calls left in it. The
    // tests look at the answers right after this function returns, so they count on open questions
    // being answered by the time the stream is gone.
    piStream stream(req, base::Context::Background(), rec.onSession(), rec.onEvent());
    size_t handled = 0;
    for (const auto& l : lines) {
      ++handled;
      // A JSON string is fed as raw text, which is how broken lines get in; other values are
      // serialized and given their newline. A true result means the conversation is over and the
      // rest of the lines is not fed.
      if (stream.Line(l.is_string() ? l.get<std::string>() : l.dump() + "\n", rec.send())) {
        out = stream.Result();
        return handled;
      }
    }
    out = stream.Result();
    return handled + 1;  // never over
  }
  TempDir work;
  Request req;
  Recorder rec;
  Outcome out;
};

TEST_F(PiStreamTest, AWholeConversation) {
  // The events show PNG1 again, so the picture data must be decoded on the way.
  const std::string png = base::EncodeBase64("PNG1");
  // Text blocks are joined by an empty line. The blank block and the thinking block are left out,
  // so neither leaves a gap, and outer whitespace of a kept block stays. The image type is matched
  // without regard to case, and a result without a tool name is titled just "Picture". The text of
  // a tool result is not reported.
  std::vector<json> lines = {
      kReady,
      stateAnswer(),
      promptAnswer(),
      {{"type", "agent_start"}},
      assistant({text("  Looking.\n"), text(" \t"), {{"type", "toolCall"}, {"id", "c1"}, {"name", "bash"}}}, "toolUse"),
      toolStart("bash", {{"command", "ls"}}),
      confirm("u1", "bash", {{"command", "ls"}}),
      toolStart("read", {{"path", "a.txt"}}),
      confirm("u2", "read", {{"path", "a.txt"}}),
      toolStart("bash", {{"command", "inside"}}, "task-1"),
      {{"type", "message_end"},
       {"message",
        {{"role", "toolResult"},
         {"toolName", "ovrin_shot"},
         {"content", {text("taken"), {{"type", "image"}, {"data", png}, {"mimeType", "image/png"}}}}}}},
      {{"type", "message_end"},
       {"message",
        {{"role", "toolResult"}, {"content", {{{"type", "image"}, {"data", png}, {"mimeType", "IMAGE/PNG"}}}}}}},
      status("ovrin-runner-notes", "Ovrin answered 401"),
      assistant({text("One."), {{"type", "thinking"}, {"thinking", "hm"}}, text("Two.")}),
      kSettled,
  };
  EXPECT_EQ(feed(lines), lines.size());
  EXPECT_FALSE(out.Err) << out.Err->Text();
  // The result is the text of the last assistant message, not of the whole conversation.
  EXPECT_EQ(out.Result, "One.\n\nTwo.");
  EXPECT_EQ(out.SessionID, "sess-1");
  EXPECT_EQ(rec.sessions, (std::vector<std::string>{"sess-1"}));
  EXPECT_EQ(rec.events, (std::vector<std::string>{
                            "text:   Looking.\n",
                            "tool: Bash: ls",
                            "tool: Read: a.txt",
                            "image: Picture from ovrin_shot [PNG1]",
                            "image: Picture [PNG1]",
                            "notice: Pi could not reach your notes and files in Ovrin: Ovrin answered 401",
                            "text: One.\n\nTwo.",
                        }));
  // The read inside the folder was confirmed at once; the command was asked about.
  auto asked = rec.askedCopy();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id, "call-u1");
  // The label holds the tool name alone, because the arguments are handed over separately as JSON
  // text.
  EXPECT_EQ(asked[0].label, "Bash");
  EXPECT_EQ(asked[0].input, R"({"command":"ls"})");
  auto sent = rec.sentCopy();
  // The prompt and one answer to each of the two confirmations.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], prompt("do it"));
  // The question's thread answers whenever the user has.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), uiAnswer("u1", false)), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), uiAnswer("u2", true)), 1);
}

TEST_F(PiStreamTest, HowItEnds) {
  struct Case {
    const char* name;
    std::vector<json> lines;
    size_t handled;  // lines.size() + 1: not over
    std::string result;
    // Empty when the conversation ends without an error.
    std::optional<std::string> err;
    std::vector<json> sent;
  };
  const std::string unready = "Pi: it did not load what makes it ask, so nothing was started. Update Pi and try again";
  // An assistant message that ends well clears an earlier error, and an abort afterwards discards
  // an earlier good text, so the last message decides. Being settled before ready is not an end. A
  // prompt answer without a disposition means Pi cannot be driven, and since the prompt is already
  // out, an abort is sent after it. When readiness is missing, the list of sent messages stays
  // empty: the prompt is held back until both ready and state have arrived.
  std::vector<Case> cases = {
      {"the extension never reports ready", {stateAnswer(), kSettled}, 1, "", unready, {}},
      {"ready only after the state answer", {stateAnswer(), kReady, promptAnswer()}, 1, "", unready, {}},
      {"the state question fails", {kReady, failed("state", "no model")}, 2, "", "Pi: no model", {}},
      {"the prompt fails", {kReady, stateAnswer(), failed("prompt", "busy")}, 3, "", "Pi: busy", {prompt("do it")}},
      {"a handled prompt", {kReady, stateAnswer(), promptAnswer("handled")}, 3, "", std::nullopt, {prompt("do it")}},
      {"a Pi that does not say what became of the prompt",
       {kReady, stateAnswer(), {{"id", "prompt"}, {"type", "response"}, {"success", true}}},
       3,
       "",
       "Pi: it is too old to drive, so it was stopped. Install @earendil-works/pi-coding-agent and try again",
       {prompt("do it"), {{"type", "abort"}}}},
      {"settled before it was ready goes on",
       {kSettled, kReady, stateAnswer(), promptAnswer(), assistant(json::array({text("ok")})), kSettled},
       6,
       "ok",
       std::nullopt,
       {prompt("do it")}},
      {"an error, then a message that ends well",
       {kReady, stateAnswer(), assistant(json::array({text("partial")}), "error", "overloaded"),
        assistant(json::array({text("fine")})), kSettled},
       5,
       "fine",
       std::nullopt,
       {prompt("do it")}},
      {"an abort at the end",
       {kReady, stateAnswer(), assistant(json::array({text("fine")})),
        assistant(json::array(), "aborted", "Request was aborted"), kSettled},
       5,
       "",
       "Pi: Request was aborted",
       {prompt("do it")}},
      {"an error with text keeps no result",
       {kReady, stateAnswer(), assistant(json::array({text("half")}), "error", "boom"), kSettled},
       4,
       "",
       "Pi: boom",
       {prompt("do it")}},
      {"other answers and other events change nothing",
       {kReady,
        stateAnswer(),
        promptAnswer("queued"),
        {{"id", "x"}, {"type", "response"}, {"success", false}, {"error", "e"}},
        {{"type", "agent_end"}},
        {{"type", "message_end"}, {"message", {{"role", "user"}, {"content", "[[x]]"}}}},
        assistant(json::array({text("ok")})),
        kSettled},
       8,
       "ok",
       std::nullopt,
       {prompt("do it")}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      base::MutexLock l(rec.mu);
      // The recorder is shared by the cases, so messages from the previous one must go before the
      // comparison.
      rec.sent.clear();
    }
    EXPECT_EQ(feed(tc.lines), tc.handled);
    EXPECT_EQ(out.Result, tc.result);
    EXPECT_EQ(out.Err ? std::optional(out.Err->Text()) : std::nullopt, tc.err);
    EXPECT_EQ(rec.sentCopy(), tc.sent);
  }
}

TEST_F(PiStreamTest, DialogsAndConfirmations) {
  {
    base::MutexLock l(rec.mu);
    // With a user who agrees to everything, each false answer below must come from the handler
    // itself.
    rec.allow = true;
  }
  const json bash = {{"command", "make"}};
  // Dialogs that want a value are cancelled so that Pi does not wait for them, and the
  // notification needs no reply. Confirmations are declined when the title is foreign, the message
  // is not JSON text, or the tool name is empty. Write w1 stays in the folder and is allowed
  // unasked; w2 goes into .git, so the user is asked, as for the command.
  std::vector<json> lines = {
      {{"type", "extension_ui_request"}, {"id", "i1"}, {"method", "input"}, {"title", "Name?"}},
      {{"type", "extension_ui_request"}, {"id", "e1"}, {"method", "editor"}, {"title", "Edit"}},
      {{"type", "extension_ui_request"}, {"id", "s1"}, {"method", "select"}, {"options", {"a", "b"}}},
      {{"type", "extension_ui_request"}, {"id", "n1"}, {"method", "notify"}, {"message", "hello"}},
      confirm("other", "bash", bash, "Clear session?"),
      {{"type", "extension_ui_request"},
       {"id", "plain"},
       {"method", "confirm"},
       {"title", "ovrin-runner"},
       {"message", "Are you sure?"}},
      {{"type", "extension_ui_request"},
       {"id", "obj"},
       {"method", "confirm"},
       {"title", "ovrin-runner"},
       {"message", bash}},
      confirm("notool", "", bash),
      confirm("w1", "write", {{"path", "new/file.txt"}, {"content", "x"}}),
      confirm("w2", "write", {{"path", ".git/hooks/post-commit"}, {"content", "x"}}),
      confirm("b1", "bash", bash),
  };
  // No ready signal is among the lines, so dialogs are answered even before the prompt has been
  // sent.
  feed(lines);
  std::vector<json> want = {
      {{"type", "extension_ui_response"}, {"id", "i1"}, {"cancelled", true}},
      {{"type", "extension_ui_response"}, {"id", "e1"}, {"cancelled", true}},
      {{"type", "extension_ui_response"}, {"id", "s1"}, {"cancelled", true}},
      uiAnswer("other", false),
      uiAnswer("plain", false),
      uiAnswer("obj", false),
      uiAnswer("notool", false),
      uiAnswer("w1", true),
  };
  auto sent = rec.sentCopy();
  // Eleven lines give ten answers: eight decided at once and two from the user, with none for the
  // notification.
  ASSERT_EQ(sent.size(), want.size() + 2);
  // The immediate answers keep the order of their lines. The two lines that need the user are last
  // in the input, so their answers cannot land among these eight.
  EXPECT_EQ(std::vector<json>(sent.begin(), sent.begin() + long(want.size())), want);
  // The two questions put to the user were answered as the user said, in any order.
  std::vector<json> asked(sent.begin() + long(want.size()), sent.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), uiAnswer("w2", true)), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), uiAnswer("b1", true)), asked.end());
  ASSERT_EQ(rec.askedCopy().size(), 2u);
}

TEST_F(PiStreamTest, LinesOfTheWrongShapeAreIgnored) {
  // Many of these lines are right except for one field of the wrong type. A state answer accepted
  // here would end the conversation at once, because no ready signal came before it, so the count
  // after feeding shows that none was taken as real. The last line holds a byte that is not valid
  // UTF-8.
  std::vector<json> bad = {
      "",
      "\n",
      "not json\n",
      "[1,2]\n",
      "{\"type\":\"response\",\"id\":\"state\",\"success\":true",
      R"({"type":5,"id":"state","success":true})",
      R"({"type":"response","id":5,"success":false})",
      R"({"type":"response","id":"state","success":"no"})",
      R"({"type":"response","id":"state","success":true,"data":[]})",
      R"({"type":"response","id":"state","success":true,"data":{"sessionId":7}})",
      R"({"type":"extension_ui_request","id":"u","method":"setStatus","statusKey":"ovrin-runner","statusText":3})",
      R"({"type":"extension_ui_request","id":["u"],"method":"confirm","title":"ovrin-runner","message":"{}"})",
      R"({"type":"tool_execution_start","toolName":"bash","parentToolCallId":1})",
      R"({"type":"message_end","message":"Done."})",
      R"({"type":"message_end","message":{"role":"assistant","stopReason":7,"content":[]}})",
      R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":5}]}})",
      R"({"type":"message_end","message":{"role":"toolResult","content":{"type":"image"}}})",
      R"({"type":"agent_settled","aborted":"no"})",
      "{\"type\":\"response\",\"id\":\"state\",\"error\":\"\xff\"}",
  };
  EXPECT_EQ(feed(bad), bad.size() + 1);
  EXPECT_EQ(rec.sentCopy(), std::vector<json>{});
  EXPECT_EQ(rec.events, std::vector<std::string>{});
  // The same conversation goes on well afterwards.
  EXPECT_EQ(feed({kReady, stateAnswer(), assistant(json::array({text("ok")})), kSettled}), 4u);
  EXPECT_EQ(out.Result, "ok");
}

}  // namespace
}  // namespace ovrin::program

namespace ovrin::program {
namespace {

TEST(PiLogin, ListedModelsMeanItsOwnProvider) {
  TempDir dir;
  struct Case {
    std::vector<json> steps;
    std::string label;
  };
  // A label needs a successful exit and a non-blank line after the header on standard output. A
  // header followed by spaces, a message on standard error, or two lines with exit code 1 all give
  // an empty label.
  for (const auto& tc : std::vector<Case>{
           {{{{"print", "provider  model     context"}}, {{"print", "scripted  scripted  128K"}}}, "Own provider"},
           {{{{"print", "provider  model"}}, {{"print", "  "}}}, ""},
           {{{{"stderr", "No models available."}}}, ""},
           {{{{"print", "a"}}, {{"print", "b"}}, {{"exit", 1}}}, ""},
       }) {
    // piLogin takes no environment, so the script and log reach the fake agent through that of the
    // test process, restored at the end of each round.
    test::ScopedEnv script("FAKEAGENT_SCRIPT", testing::writeScript(dir / "login.jsonl", tc.steps));
    test::ScopedEnv log("FAKEAGENT_LOG", dir / "login.log");
    EXPECT_EQ(piLogin(base::Context::Background(), testing::fakeAgent()), tc.label) << tc.steps.front().dump();
  }
  auto runs = testing::readLog(dir / "login.log");
  ASSERT_FALSE(runs.empty());
  // Listing models must not load extensions or go online, so the exact arguments are pinned.
  EXPECT_EQ(runs[0]["argv"],
            json::array({testing::fakeAgent(), "--no-extensions", "--no-mcp", "--offline", "--list-models"}));
}

class PiRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short limits keep the tests quick. The grace time is also the bound that the abort test
    // measures against.
    req_.Timings = {.grace = 2s, .drain = 300ms, .exitWait = 300ms};
    req_.Binary = testing::fakeAgent();
    req_.Dir = work_.path;
    req_.Private = private_.path;
    // The quotes show that the prompt is escaped properly on its way into a JSON line.
    req_.Prompt = "hello \"there\"";
    req_.Context = "You are working for Ovrin.\n";
    req_.Token = "task-token";
    req_.MCPURL = "http://127.0.0.1:9/mcp/7";
    // This must stay the first entry: a test that runs twice cuts the list back to it before
    // adding another script.
    req_.Env = {"FAKEAGENT_LOG=" + (private_ / "agent.log")};
    req_.Ask = rec_.asker();
  }
  void script(const std::vector<json>& steps) {
    req_.Env.push_back("FAKEAGENT_SCRIPT=" + testing::writeScript(work_ / "script.jsonl", steps));
  }
  // Pi's start: the extension reports ready and the state is answered.
  static std::vector<json> started() {
    // The grandchild leaves its process id in child.pid, so that tests can check that ending a run
    // also ends what Pi itself started. The expect steps are the lines that runPi has to send, in
    // this order.
    return {{{"grandchild", "child.pid"}},
            {{"print", kReady}},
            {{"expect", kGetState}},
            {{"print", stateAnswer()}},
            {{"expect", {{"id", "prompt"}, {"type", "prompt"}, {"message", "hello \"there\""}}}},
            {{"print", promptAnswer()}}};
  }
  std::vector<json> with(std::vector<json> more) {
    auto steps = started();
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  }

  TempDir work_, private_;
  Request req_;
  Recorder rec_;
};

TEST_F(PiRun, ConversationFilesArgumentsAndEnvironment) {
  for (bool isolated : {false, true}) {
    SCOPED_TRACE(isolated ? "isolated" : "not isolated");
    (void)base::fs::RemoveAll(private_ / "agent.log");
    req_.Isolated = isolated;
    // Drops the script of the previous round and keeps the log setting.
    req_.Env.resize(1);
    // After settling, the agent would sleep for a minute, so runPi has to end the process itself
    // instead of waiting for it to exit.
    script(with({
        {{"print", confirm("u1", "bash", {{"command", "rm -rf /"}})}},
        {{"expect", uiAnswer("u1", false)}},
        {{"print", assistant(json::array({text("Not allowed.")}))}},
        {{"print", kSettled}},
        {{"sleep_ms", 60000}},
    }));
    Outcome out = runPi(base::Context::Background(), req_, rec_.onSession(), rec_.onEvent());
    ASSERT_FALSE(out.Err) << out.Err->Text();
    EXPECT_EQ(out.Result, "Not allowed.");
    EXPECT_EQ(out.SessionID, "sess-1");
    EXPECT_TRUE(testing::gone(testing::pidIn(work_ / "child.pid")));

    const std::string ext = private_ / "ovrin-runner.js", context = private_ / "context.md";
    EXPECT_EQ(testing::readText(ext), piExtension());
    EXPECT_EQ(testing::readText(context), req_.Context);
    // Both files are for the owner alone, whatever the umask, since the context is private to the
    // task.
    for (const auto& f : {ext, context}) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    auto runs = testing::readLog(private_ / "agent.log");
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> argv = {testing::fakeAgent()};
    // The expected arguments come from piRunArgs with the paths found on disk, which ties the
    // files written to the ones Pi is told to load.
    for (auto& a : piRunArgs(req_, ext, context)) argv.push_back(a);
    EXPECT_EQ(runs[0]["argv"], json(argv));
    EXPECT_EQ(runs[0]["cwd"], work_.path);
    auto env = runs[0]["env"].get<std::vector<std::string>>();
    auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
    // Looks at the environment the process really got, not just at what piRunEnv returns.
    EXPECT_EQ(has("OVRIN_MCP_URL=http://127.0.0.1:9/mcp/7"), !isolated);
    EXPECT_EQ(has("OVRIN_TASK_TOKEN=task-token"), !isolated);
  }
}

TEST_F(PiRun, AStopAbortsTheWork) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  script(with({
      {{"print", assistant(json::array({text("working")}), "toolUse")}},
      {{"expect", {{"type", "abort"}}}},
      {{"print", assistant(json::array(), "aborted", "Request was aborted")}},
      {{"print", {{"type", "agent_settled"}, {"aborted", true}}}},
      {{"sleep_ms", 60000}},
  }));
  // The cancel function is copied in by name because structured bindings cannot be captured by
  // default before C++20. Cancelling from within the event makes sure the stop falls in the middle
  // of the work.
  EventFn onEvent = [&, cancel = cancel](const Event& e) {
    if (e.Body == "working") cancel();
  };
  auto started = base::Clock::now();
  Outcome out = runPi(ctx, req_, nullptr, onEvent);
  ASSERT_TRUE(out.Err);
  // The caller sees its own cancellation, not Pi's text "Request was aborted".
  EXPECT_TRUE(base::Is(*out.Err, base::Canceled())) << out.Err->Text();
  EXPECT_EQ(out.SessionID, "sess-1");
  // Staying below the two seconds of grace shows that Pi ended on the abort message and was not
  // stopped for running out of time.
  EXPECT_LT(base::Clock::now() - started, req_.Timings.grace) << "the abort was not heard";
  EXPECT_TRUE(testing::gone(testing::pidIn(work_ / "child.pid")));
}

TEST_F(PiRun, QuestionsStillWaitingEndWithTheRun) {
  // Atomic because the question runs on another thread than the test.
  std::atomic<bool> ended = false;
  req_.Ask = [&](const base::Context& ctx, const std::string&, const std::string&, const std::string&) {
    // The context given to runPi is not cancelled, so the one passed here must end with the run.
    // Otherwise the wait lasts 30 seconds and gives false.
    ended = ctx.Done().Wait(30s);
    return std::pair<bool, std::string>(false, "The task was stopped.");
  };
  script(with({
      {{"print", confirm("u1", "bash", {{"command", "make"}})}},
      {{"print", assistant(json::array({text("gave up")}))}},
      {{"print", kSettled}},
  }));
  Outcome out = runPi(base::Context::Background(), req_, nullptr, nullptr);
  EXPECT_FALSE(out.Err) << out.Err->Text();
  // Read straight after the run, so runPi must not return while a question is still being
  // answered.
  EXPECT_TRUE(ended);
}

TEST_F(PiRun, PiThatEndsEarly) {
  // Used without the usual start, so the process exits before it is ready. What it wrote to
  // standard error becomes the explanation, without its newline.
  script({{{"stderr", "Error: no model\n"}}, {{"exit", 1}}});
  Outcome out = runPi(base::Context::Background(), req_, nullptr, nullptr);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Text(), "Pi stopped early: Error: no model");
}

}  // namespace
}  // namespace ovrin::program
