/*
 * Checks how OpenCode, in its first and its newer major versions, is driven as an agent. Plain
 * functions come first: reading the version, ordering the permission rules and writing them in the
 * form each version reads. Then openCodeChat is fed prepared JSON-RPC lines without any process,
 * and what it sends, shows, asks and returns is compared with a table. Last, the fixture
 * OpenCodeRun starts a fake agent that plays a script and logs how it was started, so version
 * query, settings, conversation and exit run in sequence. The line builders serve both the table
 * and the scripts, and their ids are fixed: 1 answers initialize, 2 the session request, 3 a
 * prompt.
 */
#include "internal/program/opencode.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/program/fake_agent_testing.h"

namespace ovrin::program {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
using testing::json;

// Ask hands this text back with a refusal, and the chat must pass it on word for word as the next
// prompt when the refusal ended the turn. The table and the runs both compare against it.
const std::string kRefused =
    "The user did not allow this. Do not try to do the same thing another way; carry on without it, or finish and "
    "say what is missing.";

// ---- Which OpenCode ----------------------------------------------------

TEST(OpenCodeVersion, FirstVersionTripleDecides) {
  // The first group of three numbers joined by dots decides, and its major part is read as a whole
  // number: 12.3.4 is new, not v1, and the later 2.1.0 on that line has no say. Two numbers are
  // not enough, so "opencode 2.1\n1.2.3" passes over 2.1 and comes out as v1. Major 0 is an error
  // of its own, distinct from finding no version.
  struct Case {
    std::string output;
    std::string want;  // "new", "v1" or the error
  } cases[] = {
      {"2.0.0\n", "new"},
      {"opencode 12.3.4 (build 2.1.0)", "new"},
      {"1.19.5\n", "v1"},
      {"version 1.0.0-beta.3", "v1"},
      {"0.15.31", "OpenCode 0.15.31 is too old; Ovrin needs version 1 or newer"},
      {"opencode 2.1\n1.2.3", "v1"},
      {"opencode 2.1", "OpenCode did not say which version it is"},
      {"", "OpenCode did not say which version it is"},
  };
  for (const auto& c : cases) {
    auto got = openCodeVersion(c.output);
    // The result is either an error or a bool, where true means version 2 or later. All three
    // outcomes are folded into one string, so an error's exact wording is checked in the same
    // column.
    EXPECT_EQ(got ? (*got ? "new" : "v1") : got.error().Text(), c.want) << c.output;
  }
}

// ---- The rules -----------------------------------------------------------

TEST(OpenCodeRules, UserRulesStandBetweenOursAndTheDenials) {
  std::vector<openCodeRule> own = {{"bash", "git *", "allow"}, {"edit", "*.lock", "deny"}};
  auto rules = openCodeRules(own, true);
  // 20 fixed rules, the two own ones and the denials of question and execute make 24. Where the
  // last match wins, as in decide below, own rules at 20 and 21 can override the fixed ones, but
  // nothing the user writes can lift the two denials behind them.
  ASSERT_EQ(rules.size(), 24u);
  EXPECT_EQ(rules[0], (openCodeRule{"*", "*", "ask"}));
  EXPECT_EQ(rules[19], (openCodeRule{"edit", "*/opencode.json*", "ask"}));
  EXPECT_EQ(rules[20], own[0]);
  EXPECT_EQ(rules[21], own[1]);
  EXPECT_EQ(rules[22], (openCodeRule{"question", "*", "deny"}));
  EXPECT_EQ(rules[23], (openCodeRule{"execute", "*", "deny"}));
  // Without isolation execute is not denied, so question closes the list. An isolated task has
  // execute after it.
  EXPECT_EQ(openCodeRules({}, false).back(), (openCodeRule{"question", "*", "deny"}));
  EXPECT_EQ(openCodeRules({}, false, true)[6], (openCodeRule{"task", "*", "allow"}));  // OpenCode 1's name

  json config = openCodeV2Config(rules, "/p/context.md", true);
  EXPECT_EQ(config["permissions"].size(), 24u);
  // The config keeps the rules one to one and in order, so index 20 is still the user's first
  // rule. Only the field names differ from openCodeRule.
  EXPECT_EQ(config["permissions"][20].dump(), R"({"action":"bash","resource":"git *","effect":"allow"})");
  EXPECT_EQ(config["instructions"].dump(), R"(["/p/context.md"])");
  // Isolation adds one policy that denies the use of every MCP server. Without isolation the key
  // is absent altogether rather than an empty list.
  EXPECT_EQ(config["policies"].dump(), R"([{"action":"mcp.use","resource":"*","effect":"deny"}])");
  EXPECT_FALSE(openCodeV2Config(rules, "/p/context.md", false).contains("policies"));
}

// The settings arrive as a list of sources, and the rules of each are joined in the order of that
// list, which matters because later rules override earlier ones. A source with no info, no
// permissions or a plain null adds nothing, and an extra field such as "note" does not spoil a
// rule.
TEST(OpenCodeRules, OwnRulesFromTheSettingsAnswer) {
  auto rules = openCodeOwnRules(R"([
    {"info": {"permissions": [{"action": "bash", "resource": "git *", "effect": "allow"}]}},
    {"info": {}}, {}, null,
    {"info": {"permissions": [{"action": "edit", "resource": "*.lock", "effect": "deny", "note": 1}]}}])");
  ASSERT_TRUE(rules) << rules.error().Text();
  EXPECT_EQ(*rules, (std::vector<openCodeRule>{{"bash", "git *", "allow"}, {"edit", "*.lock", "deny"}}));
  // A value of the wrong type anywhere fails the whole read, even deep inside one rule. Skipping
  // it instead could drop a denial of the user's without a word. Empty output fails too, while an
  // empty list would be valid and mean no own rules.
  for (const char* bad : {"", "{}", "[1]", R"([{"info": []}])", R"([{"info": {"permissions": {}}}])",
                          R"([{"info": {"permissions": [{"action": 3}]}}])"}) {
    auto r = openCodeOwnRules(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "OpenCode's settings could not be read, so its permissions are not known");
  }
}

// What OpenCode 1 decides for a call: its rules are the object's keys in
// order, each key's patterns in order, and the last one that matches wins.
bool matchWild(std::string_view text, std::string_view pattern) {
  // Each call uses up one pattern character, so the recursion ends. A pattern that has run out
  // matches only if the text has run out too: the whole text must match, not just its beginning.
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    // The star may take anything from no characters to the whole rest, slashes included, so i runs
    // up to and including text.size(). That is how "*.env" matches ".env" itself, and "*.env.*"
    // matches "a/.env.local".
    for (size_t i = 0; i <= text.size(); ++i) {
      if (matchWild(text.substr(i), pattern.substr(1))) return true;
    }
    return false;
  }
  // The check for empty text must come first, since text[0] and substr(1) need at least one
  // character.
  return !text.empty() && (pattern[0] == '?' || pattern[0] == text[0]) && matchWild(text.substr(1), pattern.substr(1));
}
std::string decide(const std::vector<openCodeRule>& rules, const std::string& permission, const std::string& path) {
  // With no matching rule the answer is "ask". The loop does not stop at a match, because a later
  // one replaces it.
  std::string effect = "ask";
  for (const auto& r : rules) {
    if (matchWild(permission, r.Action) && matchWild(path, r.Resource)) effect = r.Effect;
  }
  return effect;
}
// Turns the version 1 object back into a list, so that decide can judge both forms. A plain string
// stands for the pattern "*": "glob":"allow" becomes glob, *, allow. This relies on json keeping
// keys in the order they were inserted; sorted keys would change which rule comes last.
std::vector<openCodeRule> flatten(const json& object) {
  std::vector<openCodeRule> out;
  for (const auto& [name, value] : object.items()) {
    if (value.is_string()) {
      out.push_back({name, "*", value.get<std::string>()});
    } else {
      for (const auto& [pattern, effect] : value.items()) out.push_back({name, pattern, effect.get<std::string>()});
    }
  }
  return out;
}

TEST(OpenCodeRules, VersionOneObjectDecidesAsTheRulesInOrder) {
  const std::vector<std::vector<openCodeRule>> owns = {
      {},
      {{"bash", "git *", "allow"}, {"bash", "rm *", "deny"}},
      {{"*", "*", "allow"}},
      {{"read", "*", "deny"}, {"read", "docs/*", "allow"}},
      {{"edit", ".git/*", "allow"}, {"*", "*.secret", "deny"}, {"external_directory", "*", "allow"}},
      {{"ovrin_*", "*", "ask"}, {"webfetch", "*", "allow"}, {"*", "*", "deny"}, {"read", "*", "allow"}},
  };
  const std::vector<std::string> permissions = {
      "read",         "edit",      "bash",     "glob",     "grep",
      "task",         "skill",     "question", "webfetch", "external_directory",
      "ovrin_create", "todowrite", "execute"};
  const std::vector<std::string> paths = {
      "src/a.c",     ".env",          "x.env.example", "a/.env.local", ".git",        ".git/config", "sub/.git/HEAD",
      ".opencode/x", "opencode.json", "git status",    "rm -rf /",     "docs/readme", "k.secret",    "/tmp/elsewhere"};
  // Two modes, 6 sets of own rules, 13 permissions and 14 paths make 2184 comparisons. A new own
  // set here is the cheapest way to try out an awkward order of rules.
  for (bool isolated : {false, true}) {
    for (const auto& own : owns) {
      auto rules = openCodeRules(own, isolated, true);
      json object = openCodeV1Permission(rules);
      auto written = flatten(object);
      for (const auto& p : permissions) {
        for (const auto& path : paths) {
          // The assertion ends the test at the first difference and prints the written object, as
          // one wrong key would otherwise fail many combinations at once.
          ASSERT_EQ(decide(written, p, path), decide(rules, p, path))
              << p << " " << path << " with " << own.size() << " own rules, isolated " << isolated << ": "
              << object.dump();
        }
      }
    }
  }
  // Our rules alone, written as OpenCode 1 reads them.
  EXPECT_EQ(openCodeV1Permission(openCodeRules({}, false, true)).dump(),
            R"({"*":"ask","read":{"*":"allow","*.env":"ask","*.env.*":"ask","*.env.example":"allow"},)"
            R"("glob":"allow","grep":"allow","edit":{"*":"allow",".git":"ask",".git/*":"ask","*/.git/*":"ask",)"
            R"(".opencode/*":"ask","*/.opencode/*":"ask","opencode.json*":"ask","*/opencode.json*":"ask"},)"
            R"("skill":"allow","task":"allow","execute":"allow","ovrin_*":"allow","external_directory":"ask",)"
            R"("question":"deny"})");
}

// One read of version 1's settings yields the rules, the names of the MCP servers and the
// subagents. The config is then built from these three, so what is missed here is also missing
// there.
TEST(OpenCodeRules, VersionOneSettings) {
  auto own = openCodeV1Own(R"({
    "permission": {"bash": {"git *": "allow", "*": "ask"}, "webfetch": "deny"},
    "mcp": {"mine": {"type": "local", "command": ["x"]}, "far": {"type": "remote", "url": "http://h"}},
    "agent": {"build": {"model": "m"}, "reviewer": {"mode": "subagent"}, "helper": {},
              "boss": {"mode": "primary"}, "gone": {"disable": true}, "general": {"mode": "subagent"}}})");
  ASSERT_TRUE(own) << own.error().Text();
  // The user's order is kept even where it looks odd. Here "*" follows "git *", so by the last
  // match "git status" is asked about and not allowed.
  EXPECT_EQ(own->rules,
            (std::vector<openCodeRule>{{"bash", "git *", "allow"}, {"bash", "*", "ask"}, {"webfetch", "*", "deny"}}));
  EXPECT_EQ(own->servers, (std::vector<std::string>{"mine", "far"}));
  // general and explore are listed first whether or not the settings name them, and general is not
  // listed twice. helper gives no mode and still counts as a subagent; boss is primary, gone is
  // disabled and build is left out, so none of these three appears.
  EXPECT_EQ(own->subagents, (std::vector<std::string>{"general", "explore", "reviewer", "helper"}));
  // A bare string instead of an object applies to every permission and every pattern.
  EXPECT_EQ(openCodeV1Own(R"({"permission": "allow"})")->rules, (std::vector<openCodeRule>{{"*", "*", "allow"}}));
  for (const char* bad : {"[]", R"({"permission": 1})", R"({"permission": {"bash": {"x": 1}}})", R"({"mcp": []})",
                          R"({"agent": {"a": {"mode": 1}}})"}) {
    auto r = openCodeV1Own(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "OpenCode's settings could not be read, so its permissions are not known");
  }

  json config = openCodeV1Config(*own, "/p/context.md", true);
  EXPECT_EQ(config["default_agent"], "ovrin");
  EXPECT_EQ(config["instructions"].dump(), R"(["/p/context.md"])");
  EXPECT_EQ(config["agent"]["ovrin"]["mode"], "primary");
  // The main agent's permission object is the yardstick for the subagents below. Each must carry
  // an equal one, or work handed to a subagent would run under other rules than the main agent's.
  const json& permission = config["agent"]["ovrin"]["permission"];
  EXPECT_EQ(permission["bash"].dump(), R"({"git *":"allow","*":"ask"})");
  EXPECT_EQ(permission["execute"], "deny");
  for (const char* agent : {"general", "explore", "reviewer", "helper"}) {
    EXPECT_EQ(config["agent"][agent]["permission"], permission) << agent;
  }
  EXPECT_FALSE(config["agent"].contains("boss"));
  // Version 1 gets no policy for this. Each server the user has set up is switched off by name,
  // which is why the names had to be read from the settings first.
  EXPECT_EQ(config["mcp"].dump(), R"({"mine":{"enabled":false},"far":{"enabled":false}})");
  EXPECT_FALSE(openCodeV1Config(*own, "/p/context.md", false).contains("mcp"));
}

// The two versions rank the fields differently. Newer ones go by name, then title, then kind, so
// "touch made.txt" with kind execute keeps its title. Version 1 goes by kind first, so the same
// call is "Bash", and the title serves only when the kind is "other". Known words are mapped
// wherever they are found: a title of "patch" gives "Edit". With all fields empty, both say "a
// tool".
TEST(OpenCodeLabel, NamesThenTitleThenKind) {
  struct Case {
    openCodeCall call;
    bool v1;
    std::string want;
  } cases[] = {
      {{.Name = "shell", .Title = "ls", .Kind = "execute"}, false, "Bash"},
      {{.Name = "", .Title = "patch", .Kind = "edit"}, false, "Edit"},
      {{.Name = "ovrin_pic", .Title = "Picture"}, false, "ovrin_pic"},
      {{.Title = "touch made.txt", .Kind = "execute"}, false, "touch made.txt"},
      {{.Kind = "webfetch"}, false, "WebFetch"},
      {{}, false, "a tool"},
      {{.Title = "touch made.txt", .Kind = "execute"}, true, "Bash"},
      {{.Title = ".git/config", .Kind = "edit"}, true, "Edit"},
      {{.Title = "https://x", .Kind = "fetch"}, true, "WebFetch"},
      {{.Title = "todowrite", .Kind = "other"}, true, "todowrite"},
      {{.Kind = "other"}, true, "other"},
      {{}, true, "a tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(openCodeLabel(c.call, c.v1), c.want) << c.call.Title << "/" << c.call.Kind;
}

// ---- Scripted conversations ---------------------------------------------

std::string line(json j) {
  j["jsonrpc"] = "2.0";
  return j.dump() + "\n";
}
// The resume capability decides how an earlier session is continued: with it by session/resume,
// without it by session/load. For a fresh session it makes no difference.
std::string initAnswer(bool resume) {
  json caps = resume ? json{{"resume", json::object()}} : json::object();
  return line(
      {{"id", 1}, {"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"sessionCapabilities", caps}}}}}});
}
// An empty id leaves sessionId out of the answer, as in the case of a resumed session. The chat
// must then keep the id it asked for.
std::string sessionAnswer(const std::string& id = "ses_1") {
  json result = json::object();
  if (!id.empty()) result["sessionId"] = id;
  return line({{"id", 2}, {"result", result}});
}
// Later prompts are answered with id 3 as well, so this one helper can end any turn of a
// conversation.
std::string stopped(const std::string& reason) { return line({{"id", 3}, {"result", {{"stopReason", reason}}}}); }
// The session id here is always ses_1, even in the run whose session is ses_7, and the events
// still come through. An update of a child session is told by its _meta entry, not by this id.
std::string update(json u) {
  return line({{"method", "session/update"}, {"params", {{"sessionId", "ses_1"}, {"update", std::move(u)}}}});
}
std::string chunk(const std::string& message, const std::string& text) {
  return update({{"sessionUpdate", "agent_message_chunk"},
                 {"messageId", message},
                 {"content", {{"type", "text"}, {"text", text}}}});
}
// Keys in extra are set last and so replace a fixed field of the same name.
std::string toolUpdate(const std::string& kind, const std::string& id, const std::string& status,
                       const std::string& title, json extra = json::object()) {
  json u = {{"sessionUpdate", kind}, {"toolCallId", id}, {"status", status}, {"title", title}};
  for (auto& [k, v] : extra.items()) u[k] = v;
  return update(u);
}
// Offers two ways to allow, so the cases can show that a yes picks "once" and not "always".
// Without the reject option a refusal has nothing to select and is answered as cancelled.
json options(bool reject = true) {
  json o =
      json::array({{{"optionId", "once"}, {"kind", "allow_once"}}, {{"optionId", "always"}, {"kind", "allow_always"}}});
  if (reject) o.push_back({{"optionId", "reject"}, {"kind", "reject_once"}});
  return o;
}
// These ids are the agent's own and are separate from the chat's 1, 2 and 3. The cases use 0 and 1
// as well as 7, and each answer must carry back the id of its request.
std::string permission(int id, json call, json opts = options()) {
  return line({{"id", id},
               {"method", "session/request_permission"},
               {"params", {{"sessionId", "ses_1"}, {"toolCall", std::move(call)}, {"options", std::move(opts)}}}});
}
const std::string kPNG = "iVBORw0KGgo=";  // "\x89PNG\r\n\x1a\n"

// One row holds the input of a conversation and all that must come out of it. Fields left out keep
// their defaults, so a row without events, asked or err states that there must be none.
struct ChatCase {
  std::string name;
  bool v1 = false;
  std::string session;  // the request's session to continue
  bool isolated = false;
  bool cancelTask = false;    // the task's context has ended before the lines
  // Used up one per question. Once they run out, further questions are refused, and the extra
  // question also shows up as a difference in asked.
  std::vector<bool> answers;  // the user's answers, in order
  std::vector<std::string> lines;
  std::vector<std::string>
      sent;  // after "initialize": methods, prompts as "prompt: text", answers as "answer id: result"
  std::vector<std::string> events;  // "kind: body"
  std::vector<std::string> asked;   // "label input"
  // The session id the outcome must report, which differs from the request's session in that it is
  // also set for a fresh one. result is the last closed text alone, not all texts joined.
  std::string session_ = "ses_1", result, err;
  bool done = true;
};

// Shortens a sent message to what the table needs to tell apart. The prompt's text is kept because
// the first prompt and a passed-on refusal share one method; parameters of other methods are
// dropped and checked separately where they matter.
std::string describe(const json& m) {
  if (m.contains("method")) {
    if (m["method"] == "session/prompt") return "prompt: " + m["params"]["prompt"][0]["text"].get<std::string>();
    return m["method"].get<std::string>();
  }
  if (m.contains("error")) return "error " + m["id"].dump() + ": " + m["error"].dump();
  return "answer " + m["id"].dump() + ": " + m["result"].dump();
}

// Each line goes to the chat in turn, and the run must be over exactly at the last one. Text is
// gathered over chunks and becomes an event only when closed, so "Hel" and "lo. " come out as one
// "Hello.", with the blank at its end removed. An error answer drops text not yet closed: "Half"
// is never shown.
TEST(OpenCodeChat, ScriptedConversations) {
  // What follows a refusal depends on the version. Newer ones pass the refusal on only if the turn
  // was then "cancelled"; after "end_turn" the run is finished. Version 1 ends such a turn with
  // "end_turn", so there this reason also leads to the next prompt. In the row of odd lines, an
  // answer with id 3 before any prompt, one with the string "2" and a second session answer must
  // all change nothing, or the session id would not stay ses_1.
  std::vector<ChatCase> cases = {
      {.name = "a fresh session",
       .lines = {initAnswer(true), sessionAnswer(), chunk("m1", "Hel"), chunk("m1", "lo. "), stopped("end_turn")},
       .sent = {"session/new", "prompt: Do it."},
       .events = {"text: Hello."},
       .result = "Hello."},
      {.name = "a session that offers resumption is resumed",
       .session = "ses_old",
       .lines = {initAnswer(true), sessionAnswer(""), stopped("end_turn")},
       .sent = {"session/resume", "prompt: Do it."},
       .session_ = "ses_old"},
      {.name = "otherwise it is loaded, and the history it replays is not shown",
       .session = "ses_old",
       .lines = {initAnswer(false), chunk("m0", "old answer"), sessionAnswer("ses_old"), stopped("end_turn")},
       .sent = {"session/load", "prompt: Do it."},
       .session_ = "ses_old"},
      {.name = "updates of a child session give no events",
       .lines = {initAnswer(false), sessionAnswer(),
                 update({{"sessionUpdate", "agent_message_chunk"},
                         {"messageId", "c1"},
                         {"content", {{"type", "text"}, {"text", "sub"}}},
                         {"_meta", {{"opencode/child-session", "ses_2"}}}}),
                 stopped("end_turn")},
       .sent = {"session/new", "prompt: Do it."}},
      {.name = "a tool call is shown once, with the title it has once it runs, and then its pictures",
       .lines = {initAnswer(false), sessionAnswer(), toolUpdate("tool_call", "c1", "pending", "bash"),
                 toolUpdate("tool_call_update", "c1", "in_progress", "touch x"),
                 toolUpdate(
                     "tool_call_update", "c1", "completed", "touch x",
                     {{"content",
                       json::array({{{"type", "content"},
                                     {"content", {{"type", "image"}, {"data", kPNG}, {"mimeType", "image/png"}}}},
                                    {{"type", "content"}, {"content", {{"type", "text"}, {"text", "ok"}}}}})}}),
                 toolUpdate(
                     "tool_call", "c2", "completed", "",
                     {{"content",
                       json::array({{{"type", "content"},
                                     {"content", {{"type", "image"}, {"data", kPNG}, {"mimeType", "image/png"}}}}})}}),
                 stopped("end_turn")},
       .sent = {"session/new", "prompt: Do it."},
       .events = {"tool: touch x", "image: Picture from touch x", "tool: ", "image: Picture"}},
      {.name = "a new message, a tool call and the end of the turn each close the text",
       .lines = {initAnswer(false), sessionAnswer(), chunk("m1", "One"), chunk("m2", "Two"),
                 toolUpdate("tool_call", "c1", "in_progress", "ls"), chunk("m2", "Three"), stopped("end_turn")},
       .sent = {"session/new", "prompt: Do it."},
       .events = {"text: One", "text: Two", "tool: ls", "text: Three"},
       .result = "Three"},
      {.name = "a refusal, then a cancelled turn: the refusal is the next prompt",
       .answers = {false},
       .lines = {initAnswer(false), sessionAnswer(), chunk("m1", "Trying."),
                 permission(
                     0,
                     {{"toolCallId", "c1"}, {"name", "shell"}, {"title", "rm x"}, {"rawInput", {{"command", "rm x"}}}}),
                 stopped("cancelled"), chunk("m2", "Fine."), stopped("end_turn")},
       .sent = {"session/new", "prompt: Do it.", R"(answer 0: {"outcome":{"outcome":"selected","optionId":"reject"}})",
                "prompt: " + kRefused},
       .events = {"text: Trying.", "text: Fine."},
       .asked = {R"(Bash {"command":"rm x"})"},
       .result = "Fine."},
      {.name = "an allowed call, and a cancelled turn without a refusal",
       .answers = {true},
       .lines = {initAnswer(false), sessionAnswer(),
                 permission(
                     7, {{"toolCallId", "c1"}, {"title", "webfetch"}, {"kind", "fetch"}, {"rawInput", json::object()}}),
                 stopped("cancelled")},
       .sent = {"session/new", "prompt: Do it.", R"(answer 7: {"outcome":{"outcome":"selected","optionId":"once"}})"},
       .asked = {R"(WebFetch {"toolCallId":"c1","title":"webfetch","kind":"fetch","rawInput":{}})"},
       .err = "OpenCode: the work was cancelled"},
      {.name = "a refusal without a reject option is answered cancelled; a call without names is asked as a tool",
       .answers = {false},
       .lines = {initAnswer(false), sessionAnswer(), permission(1, {{"toolCallId", "c9"}}, options(false)),
                 stopped("end_turn")},
       .sent = {"session/new", "prompt: Do it.", R"(answer 1: {"outcome":{"outcome":"cancelled"}})"},
       .asked = {R"(a tool {"toolCallId":"c9"})"}},
      {.name = "a permission request that does not decode is declined unasked",
       .lines =
           {initAnswer(false), sessionAnswer(),
            line({{"id", "p"}, {"method", "session/request_permission"}, {"params", {{"toolCall", {{"title", 5}}}}}}),
            stopped("end_turn")},
       .sent = {"session/new", "prompt: Do it.", R"(answer "p": {"outcome":{"outcome":"cancelled"}})"}},
      {.name = "OpenCode 1: a refusal that ended the turn is told as the next prompt",
       .v1 = true,
       .answers = {false},
       .lines = {initAnswer(true), sessionAnswer(),
                 permission(0, {{"toolCallId", "c1"},
                                {"title", "touch denied.txt"},
                                {"kind", "execute"},
                                {"rawInput", {{"command", "touch denied.txt"}}}}),
                 stopped("end_turn"), chunk("m2", "Done without it."), stopped("end_turn")},
       .sent = {"session/new", "prompt: Do it.", R"(answer 0: {"outcome":{"outcome":"selected","optionId":"reject"}})",
                "prompt: " + kRefused},
       .events = {"text: Done without it."},
       .asked = {R"(Bash {"command":"touch denied.txt"})"},
       .result = "Done without it."},
      {.name = "a turn cancelled after the task ended finishes the run",
       .cancelTask = true,
       .lines = {initAnswer(false), sessionAnswer(), chunk("m1", "Part"), stopped("cancelled")},
       .sent = {"session/new"},
       .events = {"text: Part"},
       .result = "Part"},
      {.name = "another stop reason fails, underscores shown as blanks",
       .lines = {initAnswer(false), sessionAnswer(), chunk("m1", "Long"), stopped("max_turn_requests")},
       .sent = {"session/new", "prompt: Do it."},
       .events = {"text: Long"},
       .err = "OpenCode: it stopped: max turn requests"},
      {.name = "an error answer fails the run and clears the result",
       .lines = {initAnswer(false), sessionAnswer(), chunk("m1", "Half"),
                 line({{"id", 3}, {"error", {{"code", -32603}, {"message", "Model not found"}}}})},
       .sent = {"session/new", "prompt: Do it."},
       .err = "OpenCode: Model not found"},
      {.name = "requests it does not know are refused; odd lines and repeated or unknown answers are ignored",
       .lines = {"not json\n", line({{"method", 5}}), initAnswer(false), initAnswer(false),
                 line({{"id", 9}, {"method", "fs/read_text_file"}, {"params", json::object()}}),
                 line({{"method", "session/notice"}}), line({{"id", "2"}, {"result", {{"sessionId", "x"}}}}),
                 stopped("end_turn"), sessionAnswer(), sessionAnswer("ses_other"),
                 update({{"sessionUpdate", "tool_call"}, {"title", 3}}), stopped("end_turn")},
       .sent = {"session/new", R"(error 9: {"code":-32601,"message":"Not supported here"})", "prompt: Do it."}},
      {.name = "an isolated task offers OpenCode no servers",
       .isolated = true,
       .lines = {initAnswer(false), sessionAnswer(), stopped("end_turn")},
       .sent = {"session/new", "prompt: Do it."}},
  };
  // Twenty prompts in all, then the run gives up.
  ChatCase many{.name = "after twenty prompts a refused and cancelled turn fails the run",
                .lines = {initAnswer(false), sessionAnswer()},
                .sent = {"session/new", "prompt: Do it."},
                .err = "OpenCode: the work was cancelled"};
  // Every round asks, is refused and is cancelled, which earns another prompt as long as some are
  // left. "Do it." is the first of the twenty, so 19 refusals can be passed on.
  for (int i = 0; i < 20; ++i) {
    many.answers.push_back(false);
    many.lines.push_back(permission(i, {{"toolCallId", "c" + std::to_string(i)}, {"name", "shell"}}));
    many.lines.push_back(stopped("cancelled"));
    many.sent.push_back("answer " + std::to_string(i) + R"(: {"outcome":{"outcome":"selected","optionId":"reject"}})");
    // The refusal of the last round is still answered, but no prompt follows it, and its cancelled
    // turn becomes the error.
    if (i < 19) many.sent.push_back("prompt: " + kRefused);
    many.asked.push_back(R"(Bash {"toolCallId":"c)" + std::to_string(i) + R"(","name":"shell"})");
  }
  cases.push_back(many);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> sent;
    std::vector<std::string> events, asked;
    size_t answer = 0;
    auto [task, cancel] = base::WithCancel(base::Context::Background());
    // With the task ended before Start, initialize and session/new still go out but the prompt
    // does not. A cancelled turn then closes the run without an error and keeps the text so far.
    if (c.cancelTask) cancel();
    Request req{.Dir = "/work",
                .Prompt = "Do it.",
                .SessionID = c.session,
                .Token = "tok-123456",
                .MCPURL = "http://svc/mcp",
                .Isolated = c.isolated};
    req.Ask = [&](const base::Context&, const std::string&, const std::string& label, const std::string& input) {
      asked.push_back(label + " " + input);
      // The index moves only while answers are left, so running out neither reads past the end nor
      // allows a call.
      bool allow = answer < c.answers.size() && c.answers[answer++];
      return std::pair<bool, std::string>(allow, allow ? "" : kRefused);
    };
    // There are two contexts: cancelTask ends only the task's, while the one for questions stays
    // open. The first prompt's wait is set to zero so that the table costs no time.
    openCodeChat chat({.req = req,
                       .v1 = c.v1,
                       .task = task,
                       .questions = base::Context::Background(),
                       .onEvent = [&](const Event& e) { events.push_back(e.Kind + ": " + e.Body); },
                       .firstPromptWait = 0ms});
    Send send = [&](const json& m) { sent.push_back(m); };
    chat.Start(send);
    bool done = false;
    for (const auto& l : c.lines) {
      // A line left over after the end means the chat finished too early, and a row whose last
      // line does not finish it fails on done below. Together they pin the end to one line.
      ASSERT_FALSE(done) << "a line after the end: " << l;
      done = chat.Line(l, send);
    }
    EXPECT_EQ(done, c.done);
    ASSERT_FALSE(sent.empty());
    // Compared as a whole, since it opens every conversation alike. No client capabilities are
    // offered, which fits the refusal of fs/read_text_file in the table.
    EXPECT_EQ(sent[0].dump(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
                              R"("clientCapabilities":{},"clientInfo":{"name":"ovrin-runner","version":"1"}}})");
    std::vector<std::string> got;
    // Starts at 1 because initialize was checked above and is not repeated in the rows.
    for (size_t i = 1; i < sent.size(); ++i) got.push_back(describe(sent[i]));
    EXPECT_EQ(got, c.sent);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(asked, c.asked);
    const Outcome& out = chat.Result();
    EXPECT_EQ(out.SessionID, c.session_);
    EXPECT_EQ(out.Result, c.result);
    EXPECT_EQ(out.Err ? out.Err->Text() : "", c.err);
    // The session request as sent: the service's tools unless isolated.
    for (const auto& m : sent) {
      // Id 2 is the session request under any of its three names: new, resume or load. Answers to
      // the agent carry no method and are passed over, even if their id happens to be 2.
      if (!m.contains("method") || m["id"] != 2) continue;
      EXPECT_EQ(m["params"]["cwd"], "/work");
      if (c.session.empty()) {
        EXPECT_FALSE(m["params"].contains("sessionId"));
      } else {
        EXPECT_EQ(m["params"]["sessionId"], c.session);
      }
      EXPECT_EQ(m["params"]["mcpServers"].dump(),
                c.isolated ? "[]"
                           : R"([{"type":"http","name":"ovrin","url":"http://svc/mcp","headers":)"
                             R"([{"name":"Authorization","value":"Bearer tok-123456"}]}])");
    }
  }
}

// A cancel message needs a session id, so Stop has nothing to give until the session answer has
// arrived; the answer to initialize is not enough.
TEST(OpenCodeChat, StopsOnlyAReadySession) {
  openCodeChat chat({.req = Request{.Prompt = "p"},
                     .task = base::Context::Background(),
                     .questions = base::Context::Background(),
                     .firstPromptWait = 0ms});
  Send send = [](const json&) {};
  chat.Start(send);
  EXPECT_FALSE(chat.Stop());
  (void)chat.Line(initAnswer(false), send);
  EXPECT_FALSE(chat.Stop());
  (void)chat.Line(sessionAnswer("ses_9"), send);
  // Asking does not use the message up: the next line calls Stop again and still gets it. Being a
  // notification, it carries no id and no answer is awaited.
  ASSERT_TRUE(chat.Stop());
  EXPECT_EQ(chat.Stop()->dump(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"ses_9"}})");
}

// ---- Runs of the scripted agent -------------------------------------------

class OpenCodeRun : public ::testing::Test {
 protected:
  // The working folder lies inside the private one. context.md, the script, the answers and the
  // log thus stay outside the folder the agent works in.
  void SetUp() override { ASSERT_TRUE(base::fs::MakeDirs(dir_ / "work")); }

  // What the fake OpenCode answers to its plain commands.
  void answers(const json& table) { ASSERT_TRUE(base::fs::WriteFile(dir_ / "answers.json", table.dump())); }
  // One entry of the answers table. The key is the command's arguments joined by blanks, and the
  // value gives its output and, where needed, its error text and exit code.
  static json version(const std::string& v) { return {{"--version", {{"out", "opencode " + v + "\n"}}}}; }

  // Builds a request that starts the fake agent in place of OpenCode. The script reaches it
  // through the request's environment, while run sets the answers and the log in the test's own,
  // from where child processes inherit them.
  Request request(const std::vector<json>& steps) {
    Request req{.Binary = testing::fakeAgent(),
                .Dir = dir_ / "work",
                .Private = dir_.path,
                .Prompt = "Do it.",
                .Context = "Be brief.",
                .Server = "http://svc",
                .Token = "tok-123456",
                .MCPURL = "http://svc/mcp"};
    req.Env = {"FAKEAGENT_SCRIPT=" + testing::writeScript(dir_ / "script.jsonl", steps)};
    // Short limits keep the tests quick, also where a script ends in a sleep of 60 seconds that
    // the run must not sit out.
    req.Timings.grace = req.Timings.drain = req.Timings.exitWait = 300ms;
    req.Timings.openCodePrompt = 20ms;
    // The lock covers both the answer and the record, so Ask may be called on another thread than
    // the test's. It captures this, so the request must not outlive the fixture.
    req.Ask = [this](const base::Context&, const std::string&, const std::string& label, const std::string& input) {
      base::MutexLock l(mu_);
      asked_.push_back(label + " " + input);
      return std::pair<bool, std::string>(allow_, allow_ ? "" : kRefused);
    };
    return req;
  }
  Outcome run(const base::Context& ctx, const Request& req, const EventFn& more = nullptr) {
    // Both variables are locals of this function and so stay set until Run has returned, then go
    // back. Tests that run the agent's commands without this helper must set the answers
    // themselves.
    ScopedEnv a("FAKEAGENT_ANSWERS", dir_ / "answers.json"), log("FAKEAGENT_LOG", dir_ / "agent.log");
    return (*Get("opencode"))
        ->Run(
            ctx, req, [this](const std::string& s) { sessions_.push_back(s); },
            [this, more](const Event& e) {
              events_.push_back(e.Kind + ": " + e.Body);
              if (more) more(e);
            });
  }
  void setAllow(bool allow) {
    base::MutexLock l(mu_);
    allow_ = allow;
  }
  std::vector<std::string> askedCopy() {
    base::MutexLock l(mu_);
    return asked_;
  }
  // The start of the conversation (not the plain commands), as logged.
  std::optional<json> conversationStart() {
    // Only the start with the single argument "acp" is the conversation; the version query and the
    // reading of settings are logged too. Finding none means the run failed before it came to
    // that.
    for (auto& entry : testing::readLog(dir_ / "agent.log")) {
      if (entry["argv"].size() == 2 && entry["argv"][1] == "acp") return entry;
    }
    return std::nullopt;
  }
  static json configOf(const json& start) {
    for (const auto& e : start["env"]) {
      std::string entry = e.get<std::string>();
      // 24 is the length of "OPENCODE_CONFIG_CONTENT=", so the rest of the entry is the JSON.
      // Without such an entry the caller gets null, which is why a test checks is_object first.
      if (base::StartsWith(entry, "OPENCODE_CONFIG_CONTENT=")) return json::parse(entry.substr(24));
    }
    return nullptr;
  }

  TempDir dir_;
  base::Mutex mu_;
  bool allow_ OVRIN_GUARDED_BY(mu_) = true;
  std::vector<std::string> asked_ OVRIN_GUARDED_BY(mu_);
  // Not guarded by mu_, unlike the two above. Read these only after run has returned.
  std::vector<std::string> sessions_, events_;
};

// Parses a line made by the helpers above back into JSON, so that a script can carry it as a step
// for the agent to print.
json agentLine(const std::string& text) { return {{"print", json::parse(text)}}; }

TEST_F(OpenCodeRun, AnAllowedCallThroughTheWholeConversation) {
  answers(
      {{"--version", {{"out", "opencode 2.0.3\n"}}},
       {"api --standalone GET /api/config",
        {{"out", R"([{"info": {"permissions": [{"action": "bash", "resource": "git *", "effect": "allow"}]}}])"}}}});
  // Steps are played in order, and an expect step lists only the fields it cares about. If the run
  // sent something else, the agent would not go on to the next print, so the script also checks
  // the order of the messages.
  auto req = request({
      {{"expect", {{"id", 1}, {"method", "initialize"}}}},
      agentLine(initAnswer(false)),
      {{"expect", {{"id", 2}, {"method", "session/new"}, {"params", {{"cwd", dir_ / "work"}}}}}},
      agentLine(sessionAnswer("ses_7")),
      {{"expect", {{"id", 3}, {"method", "session/prompt"}, {"params", {{"sessionId", "ses_7"}}}}}},
      agentLine(chunk("m1", "Running it.")),
      agentLine(permission(0, {{"toolCallId", "c1"}, {"name", "shell"}, {"rawInput", {{"command", "rm x"}}}})),
      {{"expect", {{"id", 0}, {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "once"}}}}}}}},
      agentLine(toolUpdate("tool_call_update", "c1", "completed", "rm x")),
      agentLine(chunk("m2", "Removed.")),
      agentLine(stopped("end_turn")),
      {{"sleep_ms", 60000}},
  });
  Outcome out = run(base::Context::Background(), req);
  ASSERT_FALSE(out.Err) << out.Err->Text();
  EXPECT_EQ(out.SessionID, "ses_7");
  // Only the last message is the result; "Running it." was closed before it and remains an event.
  EXPECT_EQ(out.Result, "Removed.");
  EXPECT_EQ(sessions_, (std::vector<std::string>{"ses_7"}));
  EXPECT_EQ(events_, (std::vector<std::string>{"text: Running it.", "tool: rm x", "text: Removed."}));
  EXPECT_EQ(askedCopy(), (std::vector<std::string>{R"(Bash {"command":"rm x"})"}));
  EXPECT_EQ(testing::readText(dir_ / "context.md"), "Be brief.");

  auto start = conversationStart();
  ASSERT_TRUE(start);
  json config = configOf(*start);
  ASSERT_TRUE(config.is_object());
  // The 20 fixed rules, the user's one and the denial of question make 22. The task is not
  // isolated, so there is no denial of execute and no policies key.
  EXPECT_EQ(config["permissions"].size(), 22u);
  EXPECT_EQ(config["permissions"][20]["resource"], "git *");
  EXPECT_EQ(config["instructions"][0], dir_ / "context.md");
  EXPECT_FALSE(config.contains("policies"));
  // The user's settings were read in the task's folder.
  for (auto& entry : testing::readLog(dir_ / "agent.log")) {
    if (entry["argv"].size() > 1 && entry["argv"][1] == "api") {
      EXPECT_EQ(entry["cwd"], dir_ / "work");
    }
  }
}

// Plays version 1's way of refusing through a real process: the agent ends the turn with
// "end_turn", and the refusal has to arrive as a second prompt, again with id 3. The agent offers
// resumption, but with no earlier session the run still opens a new one.
TEST_F(OpenCodeRun, VersionOneHearsTheRefusalAndKeepsIsolatedTasksAlone) {
  setAllow(false);
  answers({{"--version", {{"out", "1.19.5\n"}}},
           {"debug config",
            {{"out", R"({"permission": {"bash": {"git *": "allow"}}, "mcp": {"mine": {"type": "local"}}})"}}}});
  auto req = request({
      {{"expect", {{"method", "initialize"}}}},
      agentLine(initAnswer(true)),
      {{"expect", {{"id", 2}, {"method", "session/new"}, {"params", {{"mcpServers", json::array()}}}}}},
      agentLine(sessionAnswer("ses_1")),
      {{"expect", {{"method", "session/prompt"}}}},
      agentLine(permission(0, {{"toolCallId", "c1"},
                               {"title", "touch made.txt"},
                               {"kind", "execute"},
                               {"rawInput", {{"command", "touch made.txt"}}}})),
      {{"expect", {{"id", 0}, {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "reject"}}}}}}}},
      agentLine(stopped("end_turn")),
      {{"expect", {{"id", 3}, {"params", {{"prompt", json::array({{{"type", "text"}, {"text", kRefused}}})}}}}}},
      agentLine(chunk("m2", "Left it.")),
      agentLine(stopped("end_turn")),
  });
  req.Isolated = true;
  Outcome out = run(base::Context::Background(), req);
  ASSERT_FALSE(out.Err) << out.Err->Text();
  EXPECT_EQ(out.Result, "Left it.");
  EXPECT_EQ(askedCopy(), (std::vector<std::string>{R"(Bash {"command":"touch made.txt"})"}));
  auto start = conversationStart();
  ASSERT_TRUE(start);
  json config = configOf(*start);
  EXPECT_EQ(config["default_agent"], "ovrin");
  // Each version is given its rules in its own place: here under the agent "ovrin", with patterns
  // as keys, and not in a list at the top.
  EXPECT_EQ(config["agent"]["ovrin"]["permission"]["bash"].dump(), R"({"git *":"allow"})");
  EXPECT_EQ(config["agent"]["ovrin"]["permission"]["execute"], "deny");
  EXPECT_EQ(config["mcp"].dump(), R"({"mine":{"enabled":false}})");
  EXPECT_FALSE(config.contains("permissions"));  // fatal to OpenCode 1
}

TEST_F(OpenCodeRun, CancellingEndsTheTurn) {
  answers({{"--version", {{"out", "2.1.0"}}}, {"api --standalone GET /api/config", {{"out", "[]"}}}});
  auto req = request({
      {{"expect", {{"method", "initialize"}}}},
      agentLine(initAnswer(false)),
      {{"expect", {{"method", "session/new"}}}},
      agentLine(sessionAnswer("ses_3")),
      {{"expect", {{"method", "session/prompt"}}}},
      agentLine(toolUpdate("tool_call", "c1", "in_progress", "sleep 60")),
      {{"expect", {{"method", "session/cancel"}, {"params", {{"sessionId", "ses_3"}}}}}},
      agentLine(stopped("cancelled")),
      {{"sleep_ms", 60000}},
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto began = base::Clock::now();
  // cancel is a structured binding, which not every compiler lets a lambda capture. The copy is an
  // ordinary variable and cancels the same context.
  base::CancelFunc stop = cancel;
  // Cancelling from within the event handler fixes the moment: the prompt is out and the tool is
  // running. The script then waits for session/cancel with the right id before it reports the turn
  // as cancelled.
  Outcome out = run(ctx, req, [stop](const Event& e) {
    if (e.Kind == "tool") stop();
  });
  ASSERT_TRUE(out.Err);
  std::optional<base::Error> cause = ctx.Err();
  ASSERT_TRUE(cause);
  // The error is the context's own and not the chat's "the work was cancelled", so a caller can
  // tell its own stop from one by the agent. The session id survives it.
  EXPECT_EQ(out.Err->Text(), cause->Text());
  EXPECT_EQ(out.SessionID, "ses_3");
  // After its last line the agent sleeps for 60 seconds. Staying below 10 shows that the run ends
  // the process itself and does not wait for it to leave.
  EXPECT_LT(base::Clock::now() - began, 10s);
}

TEST_F(OpenCodeRun, FailuresBeforeAndDuringTheConversation) {
  // The rows follow the order of a start: version, settings, conversation. A failure in the first
  // two must keep the conversation from starting, since the permissions would not be known. Error
  // text is shown without its terminal colours and line end, so "\x1b[91mboom\x1b[0m\n" becomes
  // "boom".
  struct Case {
    json answers;
    std::vector<json> script;
    std::string err;
    bool started;  // the conversation began
  } cases[] = {
      {{{"--version", {{"err", "\x1b[91mboom\x1b[0m\n"}, {"exit", 3}}}},
       {},
       R"(OpenCode could not be started: exit status 3: "boom")",
       false},
      {version("0.9.2"), {}, "OpenCode 0.9.2 is too old; Ovrin needs version 1 or newer", false},
      {{{"--version", {{"out", "dev build"}}}}, {}, "OpenCode did not say which version it is", false},
      {{{"--version", {{"out", "2.0.0"}}},
        {"api --standalone GET /api/config", {{"err", "Error: \x1b[1mConfiguration is invalid\n"}, {"exit", 1}}}},
       {},
       R"(OpenCode's settings could not be read: exit status 1: "Error: Configuration is invalid")",
       false},
      {{{"--version", {{"out", "1.2.0"}}}, {"debug config", {{"out", "{\"permission\": 7}"}}}},
       {},
       "OpenCode's settings could not be read, so its permissions are not known",
       false},
      {{{"--version", {{"out", "2.0.0"}}}, {"api --standalone GET /api/config", {{"out", "[]"}}}},
       {agentLine(initAnswer(false)), {{"stderr", "crashed\n"}}, {{"exit", 2}}},
       "OpenCode stopped early: crashed",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    (void)base::fs::RemoveAll(dir_ / "agent.log");
    answers(c.answers);
    Outcome out = run(base::Context::Background(), request(c.script));
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->Text(), c.err);
    // The log was removed at the top of the round. Otherwise a start logged by an earlier row
    // would be found here and taken for this one's.
    EXPECT_EQ(conversationStart().has_value(), c.started);
  }
}

TEST_F(OpenCodeRun, LoginAndTheTerminalsCommandLine) {
  const Program& oc = **Get("opencode");
  auto ctx = base::Context::Background();
  // Login and Resume take no request, so the fake agent can learn of its answers only through the
  // test's own environment. Each call to answers below replaces the whole table, as if another
  // version had been installed.
  ScopedEnv a("FAKEAGENT_ANSWERS", dir_ / "answers.json");
  const std::string bin = testing::fakeAgent();

  answers(version("0.9.0"));
  // A version that is too old counts as no login, given as an empty string, while Resume reports
  // an error.
  EXPECT_EQ(oc.Login(ctx, bin), "");
  EXPECT_FALSE(oc.Resume(ctx, bin, dir_ / "work", "s", false));

  answers(version("2.3.0"));
  EXPECT_EQ(oc.Login(ctx, bin), "Own provider");
  EXPECT_EQ(oc.Resume(ctx, bin, dir_ / "work", "s", false).value(),
            (std::vector<std::string>{bin, "--standalone", "--session", "s"}));
  // The result is a bare list of arguments with no place for environment variables, so an isolated
  // session is started through env, which sets the variable and then runs the program. The policy
  // alone is enough here, as it names no servers.
  EXPECT_EQ(oc.Resume(ctx, bin, dir_ / "work", "s", true).value(),
            (std::vector<std::string>{
                "/usr/bin/env",
                R"(OPENCODE_CONFIG_CONTENT={"policies":[{"action":"mcp.use","resource":"*","effect":"deny"}]})", bin,
                "--standalone", "--session", "s"}));

  json v1 = version("1.19.5");
  // Version 1 has to be told the names of the servers to switch off, so an isolated Resume must
  // first read the settings. Both names must turn up in the command, in the same order.
  v1["debug config"] = {{"out", R"({"mcp": {"mine": {}, "theirs": {}}})"}};
  answers(v1);
  EXPECT_EQ(oc.Login(ctx, bin), "Own provider");
  EXPECT_EQ(oc.Resume(ctx, bin, dir_ / "work", "s", false).value(), (std::vector<std::string>{bin, "--session", "s"}));
  EXPECT_EQ(
      oc.Resume(ctx, bin, dir_ / "work", "s", true).value(),
      (std::vector<std::string>{
          "/usr/bin/env", R"(OPENCODE_CONFIG_CONTENT={"mcp":{"mine":{"enabled":false},"theirs":{"enabled":false}}})",
          bin, "--session", "s"}));
  // If that read fails, there must be no command at all: one without the names would open the
  // session with the user's servers still on. The agent printed no error text, so the message ends
  // at the exit status, with no quoted part.
  v1["debug config"] = {{"exit", 1}};
  answers(v1);
  auto failed = oc.Resume(ctx, bin, dir_ / "work", "s", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "OpenCode's settings could not be read: exit status 1");
}

}  // namespace
}  // namespace ovrin::program
