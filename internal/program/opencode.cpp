// The OpenCode adapter: which OpenCode is installed, the user's own
// permission rules, the configuration a run is given, the run itself and the
// command line that continues a session in a terminal.
#include "internal/program/opencode.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "internal/base/errtext.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

namespace ovrin::program {

namespace {

// Applies to each run of OpenCode made only to read its output (version or settings), not to the
// agent's own run, which goes through talk.
constexpr auto kOutputLimit = std::chrono::seconds(30);
constexpr size_t kOutputBytes = 16 << 20;
// The agent the runner defines for OpenCode 1, so that its rules stand in
// its own order rather than merged into the user's.
constexpr const char* kAgent = "ovrin";

// The runner's rules, in OpenCode 2's names.
const std::vector<openCodeRule>& ourRules() {
  static const std::vector<openCodeRule> rules = {
      {"*", "*", "ask"},
      {"read", "*", "allow"},
      {"glob", "*", "allow"},
      {"grep", "*", "allow"},
      {"edit", "*", "allow"},
      {"skill", "*", "allow"},
      {"subagent", "*", "allow"},
      {"execute", "*", "allow"},
      {"ovrin_*", "*", "allow"},
      {"read", "*.env", "ask"},
      {"read", "*.env.*", "ask"},
      {"read", "*.env.example", "allow"},
      {"external_directory", "*", "ask"},
      {"edit", ".git", "ask"},
      {"edit", ".git/*", "ask"},
      {"edit", "*/.git/*", "ask"},
      {"edit", ".opencode/*", "ask"},
      {"edit", "*/.opencode/*", "ask"},
      {"edit", "opencode.json*", "ask"},
      {"edit", "*/opencode.json*", "ask"},
  };
  // The list is built on the first call and lives until the program ends, so the reference stays
  // valid.
  return rules;
}

// OpenCode 1 calls the permission of starting a subagent "task"; the other
// names are the same.
std::string v1Name(const std::string& action) { return action == "subagent" ? "task" : action; }

json ruleJSON(const openCodeRule& r) {
  json j = json::object();
  j["action"] = r.Action;
  j["resource"] = r.Resource;
  j["effect"] = r.Effect;
  return j;
}

// The whole text matches pattern, where "*" stands for any run of
// characters and "?" for one (OpenCode's wildcards).
bool wildcard(std::string_view text, std::string_view pattern) {
  // star is the place of the last "*" passed in pattern, mark the end of the text it covers so
  // far. With text "ovrin_a" and pattern "*_a", the star takes one more character at each mismatch
  // until "_" is reached at 5; then "_a" matches and both run out together.
  size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t, ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star covers nothing at first; the fallback below widens it when the rest of the
      // pattern does not fit.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Goes back to just after the last star and lets it take one character more. Earlier stars
      // need no second try, because the last one can take up the same text.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match empty text, so "edit" fits "edit*"; another character left in the
  // pattern means no match, so "edit" does not fit "edit?".
  return p == pattern.size();
}

// Escape sequences of a terminal (colours) out of a program's error output.
std::string plain(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only sequences that begin with ESC and "[" are removed: "\x1b[31merror\x1b[0m" becomes
    // "error". An ESC followed by something else is kept.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      // Here i stands on the letter that ends the sequence, and the loop's own step passes it. A
      // sequence cut off by the end of the text takes the rest with it.
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

base::Error settingsCommandFault(const base::Error& e) {
  return base::Wrap(e, "OpenCode's settings could not be read: ");
}

// Given whenever the settings have an unexpected shape. The run is then refused, since a skipped
// entry might have been a rule that denies something.
const char* kUnknownRules = "OpenCode's settings could not be read, so its permissions are not known";

}  // namespace

// True means version 2 or newer, false version 1; an older version or output without a version is
// an error. Callers must therefore check for the error before they read the value.
base::Result<bool> openCodeVersion(std::string_view output) {
  re2::StringPiece match[2];
  const re2::RE2& re = versionPattern();
  if (!re.Match(re2::StringPiece(output.data(), output.size()), 0, output.size(), re2::RE2::UNANCHORED, match, 2)) {
    return base::Fail("OpenCode did not say which version it is");
  }
  std::string_view major(match[1].data(), match[1].size());
  // Leading zeros go first, and the number is then compared as text, so a very long one cannot
  // overflow. "10" has two digits and counts as new; "0" becomes empty, passes both tests below
  // and is reported as too old.
  major.remove_prefix(std::min(major.find_first_not_of('0'), major.size()));
  if (major.size() > 1 || (major.size() == 1 && major[0] > '1')) return true;  // 2 or more
  if (major == "1") return false;
  return base::Fail(fmt::format("OpenCode {} is too old; Ovrin needs version {} or newer",
                                std::string_view(match[0].data(), match[0].size()), 1));
}

base::Result<std::string> openCodeOutput(const base::Context& ctx, const std::string& binary, const std::string& dir,
                                         const std::vector<std::string>& args) {
  // Standard output is the answer and is kept from its start, up to the limit; of standard error
  // only the end is kept, for the error message.
  auto out = base::proc::Run(ctx,
                             {.path = binary,
                              .args = args,
                              .dir = dir,
                              .env = environment(binary),
                              .stdoutMode = base::proc::Out::Capture,
                              .stderrMode = base::proc::Out::Tail,
                              .captureLimit = kOutputBytes,
                              .tailLimit = 4000},
                             kOutputLimit);
  if (!out) return base::Fail(out.error());
  if (!out->exit.Ok()) {
    // Colours are removed and white space folded before the text is quoted, so that the 300
    // allowed are spent on the message itself.
    std::string why = base::FoldSpace(plain(out->err));
    if (why.empty()) return base::Fail(out->exit.Text());
    return base::Fail(fmt::format("{}: {}", out->exit.Text(), base::errtext::Quote(why, 300)));
  }
  // A cut answer is refused rather than passed on, because the callers would read it as complete.
  if (out->outCut) return base::Fail(fmt::format("its answer is longer than {} bytes", kOutputBytes));
  // Moved out, since the text can be up to 16 MiB and returning a member would otherwise copy it.
  return std::move(out->out);
}

// Starts the program on each call and remembers nothing, so an update between two runs is noticed.
// The folder is left empty because the version does not depend on the project.
base::Result<bool> openCodeIsNew(const base::Context& ctx, const std::string& binary) {
  auto out = openCodeOutput(ctx, binary, "", {"--version"});
  if (!out) return base::Fail(base::Wrap(out.error(), "OpenCode could not be started: "));
  return openCodeVersion(*out);
}

base::Result<std::vector<openCodeRule>> openCodeOwnRules(std::string_view settings) {
  // Parsing without exceptions gives a discarded value for bad text; that is no array, so it ends
  // in the same error as a wrong shape.
  json answer = json::parse(settings, nullptr, false);
  if (!answer.is_array()) return base::Fail(kUnknownRules);
  std::vector<openCodeRule> rules;
  for (const auto& entry : answer) {
    // Null entries, and entries without "info" or "permissions", contribute no rules. Any other
    // unexpected type fails the whole reading.
    if (entry.is_null()) continue;
    if (!entry.is_object()) return base::Fail(kUnknownRules);
    const json* info = base::json::Field(entry, "info");
    if (!info) continue;
    if (!info->is_object()) return base::Fail(kUnknownRules);
    const json* list = base::json::Field(*info, "permissions");
    if (!list) continue;
    if (!list->is_array()) return base::Fail(kUnknownRules);
    for (const auto& r : *list) {
      openCodeRule rule;
      // A null rule is kept with default fields, so it still takes its place in the list.
      if (r.is_null()) {
        rules.push_back(rule);
        continue;
      }
      if (!r.is_object() || base::json::Read(r, "action", rule.Action) ||
          base::json::Read(r, "resource", rule.Resource) || base::json::Read(r, "effect", rule.Effect)) {
        return base::Fail(kUnknownRules);
      }
      rules.push_back(std::move(rule));
    }
  }
  return rules;
}

// The list is built from weakest to strongest: the runner's rules, the user's own, then the
// denials that must hold whatever the user wrote. Only the runner's rules are renamed for version
// 1, as the user's already use its names.
std::vector<openCodeRule> openCodeRules(const std::vector<openCodeRule>& own, bool isolated, bool v1) {
  std::vector<openCodeRule> rules;
  for (const auto& r : ourRules()) rules.push_back({v1 ? v1Name(r.Action) : r.Action, r.Resource, r.Effect});
  // Standing after the runner's rules, a user's edit "*" deny outweighs the runner's edit "*"
  // allow.
  rules.insert(rules.end(), own.begin(), own.end());
  rules.push_back({"question", "*", "deny"});
  // Overrides the execute "*" allow among the runner's rules, and a user's rule for it too.
  if (isolated) rules.push_back({"execute", "*", "deny"});
  return rules;
}

json openCodeV2Config(const std::vector<openCodeRule>& rules, const std::string& context, bool isolated) {
  json config = json::object();
  config["permissions"] = json::array();
  for (const auto& r : rules) config["permissions"].push_back(ruleJSON(r));
  config["instructions"] = json::array({context});
  // One policy covers every server through "*", so version 2 needs no list of server names.
  if (isolated) config["policies"] = json::array({ruleJSON({"mcp.use", "*", "deny"})});
  return config;
}

base::Result<openCodeV1Settings> openCodeV1Own(std::string_view settings) {
  json config = json::parse(settings, nullptr, false);
  if (!config.is_object()) return base::Fail(kUnknownRules);
  openCodeV1Settings own;
  if (const json* permission = base::json::Field(config, "permission")) {
    // A single word in place of the object applies to everything: "ask" becomes the rule "*", "*",
    // "ask".
    if (permission->is_string()) {
      own.rules.push_back({"*", "*", permission->get<std::string>()});
    } else if (permission->is_object()) {
      // The ordered JSON type keeps the order of the user's file, which decides between matching
      // rules. {"bash": {"*": "ask", "git *": "allow"}, "edit": "deny"} gives three rules: bash
      // "*" ask, bash "git *" allow, edit "*" deny.
      for (const auto& [name, value] : permission->items()) {
        if (value.is_string()) {
          own.rules.push_back({name, "*", value.get<std::string>()});
        } else if (value.is_object()) {
          for (const auto& [pattern, action] : value.items()) {
            if (!action.is_string()) return base::Fail(kUnknownRules);
            own.rules.push_back({name, pattern, action.get<std::string>()});
          }
        } else if (!value.is_null()) {
          return base::Fail(kUnknownRules);
        }
      }
    } else {
      return base::Fail(kUnknownRules);
    }
  }
  if (const json* servers = base::json::Field(config, "mcp")) {
    if (!servers->is_object()) return base::Fail(kUnknownRules);
    // Only the names are needed, to switch the servers off in an isolated run; their values are
    // not looked at.
    for (const auto& [name, value] : servers->items()) own.servers.push_back(name);
  }
  // Subagents do not inherit the rules of the agent that starts them, so
  // every agent a task may start gets them: OpenCode's own and the user's.
  own.subagents = {"general", "explore"};
  if (const json* agents = base::json::Field(config, "agent")) {
    if (!agents->is_object()) return base::Fail(kUnknownRules);
    // Agents that are not started as subagents. kAgent is among them because openCodeV1Config
    // would otherwise overwrite the runner's agent with a bare permission entry.
    static const std::vector<std::string> primary = {"build", "plan", "compaction", "title", "summary", kAgent};
    for (const auto& [name, value] : agents->items()) {
      std::string mode;
      bool disabled = false;
      // A value that is no object leaves mode empty and disabled false, so the agent is still
      // listed and gets the rules.
      if (value.is_object() &&
          (base::json::Read(value, "mode", mode) || base::json::Read(value, "disable", disabled))) {
        return base::Fail(kUnknownRules);
      }
      if (disabled || mode == "primary" || std::find(primary.begin(), primary.end(), name) != primary.end()) continue;
      // The user may have settings for "general" or "explore", which are in the list already.
      // Agents "explore", "review" and "plan" without a mode give general, explore, review.
      if (std::find(own.subagents.begin(), own.subagents.end(), name) == own.subagents.end()) {
        own.subagents.push_back(name);
      }
    }
  }
  return own;
}

json openCodeV1Permission(const std::vector<openCodeRule>& rules) {
  // OpenCode 1 reads the object key by key, each key's patterns in order,
  // and the last rule that matches a call decides. A key keeps the place it
  // first had, so a later rule of a key already there is moved to the end of
  // that key (the earlier rule of the same pattern never decides again) and
  // copied to the end of every later key it covers ("*" covers them all).
  json object = json::object();
  auto place = [](json& patterns, const std::string& pattern, const std::string& effect) {
    // Assigning to a key already there would leave it in its old place, so it is erased first and
    // lands at the end. {"*": ask, "*.env": allow} given "*" deny becomes {"*.env": allow, "*":
    // deny}.
    patterns.erase(pattern);
    patterns[pattern] = effect;
  };
  for (const auto& r : rules) {
    if (!object.contains(r.Action)) object[r.Action] = json::object();
    // Turns true at the rule's own key. Keys before it need no copy, since they are read earlier
    // and the rule already outweighs them there.
    bool later = false;
    for (auto& [name, patterns] : object.items()) {
      if (name == r.Action) {
        place(patterns, r.Resource, r.Effect);
        later = true;
      } else if (later && wildcard(name, r.Action)) {
        // With "*" ask, read allow and then "*" deny, the last rule changes "*" in place and is
        // copied into "read" as well; without the copy, read would still be allowed.
        place(patterns, r.Resource, r.Effect);
      }
    }
  }
  // A key with one rule for everything is written as that action alone.
  for (auto& [name, patterns] : object.items()) {
    if (patterns.size() == 1 && patterns.begin().key() == "*") {
      // Copied out first, because the assignment replaces the object that holds it. {"read": {"*":
      // "allow"}} becomes {"read": "allow"}.
      json action = patterns.begin().value();
      patterns = action;
    }
  }
  return object;
}

json openCodeV1Config(const openCodeV1Settings& own, const std::string& context, bool isolated) {
  std::vector<openCodeRule> rules = openCodeRules(own.rules, isolated, true);
  json permission = openCodeV1Permission(rules);
  json config = json::object();
  config["instructions"] = json::array({context});
  config["default_agent"] = kAgent;
  json agents = json::object();
  agents[kAgent] = {
      {"description", "Works on a task sent from Ovrin."}, {"mode", "primary"}, {"permission", permission}};
  // Subagents get the same permissions as the runner's agent, so a task cannot get round a rule by
  // starting one.
  for (const auto& name : own.subagents) agents[name] = {{"permission", permission}};
  config["agent"] = std::move(agents);
  if (isolated && !own.servers.empty()) {
    json servers = json::object();
    for (const auto& name : own.servers) servers[name] = {{"enabled", false}};
    config["mcp"] = std::move(servers);
  }
  return config;
}

base::Result<std::string> openCodeConfig(const base::Context& ctx, const Request& req, bool* isNew) {
  auto fresh = openCodeIsNew(ctx, req.Binary);
  if (!fresh) return base::Fail(fresh.error());
  // Set as soon as the version is known, also when a later step fails; callers that do not need it
  // may pass null.
  if (isNew) *isNew = *fresh;
  // Must be the same path that writeContext writes, since the configuration only names the file.
  const std::string context = base::fs::Join(req.Private, "context.md");
  std::vector<std::string> args = *fresh ? std::vector<std::string>{"api", "--standalone", "GET", "/api/config"}
                                         : std::vector<std::string>{"debug", "config"};
  // Run in the task's folder, so that the settings of that project count too.
  auto settings = openCodeOutput(ctx, req.Binary, req.Dir, args);
  if (!settings) return base::Fail(settingsCommandFault(settings.error()));
  json config;
  if (*fresh) {
    auto own = openCodeOwnRules(*settings);
    if (!own) return base::Fail(own.error());
    config = openCodeV2Config(openCodeRules(*own, req.Isolated), context, req.Isolated);
  } else {
    auto own = openCodeV1Own(*settings);
    if (!own) return base::Fail(own.error());
    config = openCodeV1Config(*own, context, req.Isolated);
  }
  // dump throws on text that is not valid UTF-8, which a path can hold; this becomes an ordinary
  // error here.
  try {
    return config.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("{}: {}", kUnknownRules, base::errtext::JSON(e)));
  }
}

std::string openCodeLogin(const base::Context& ctx, const std::string& binary) {
  // The condition asks whether there was a version at all, not which: version 1 holds false but
  // still gives the label.
  return openCodeIsNew(ctx, binary) ? "Own provider" : "";
}

Outcome runOpenCode(const base::Context& ctx, const Request& req, const SessionFn& onSession, const EventFn& onEvent) {
  if (auto w = writeContext(req); !w) return Outcome{.SessionID = {}, .Result = {}, .Err = w.error()};
  bool isNew = true;
  auto config = openCodeConfig(ctx, req, &isNew);
  if (!config) return Outcome{.SessionID = {}, .Result = {}, .Err = config.error()};

  // Ends with ctx or when endQuestions is called, so questions can be ended after a normal finish
  // without cancelling the task.
  auto [questions, endQuestions] = base::WithCancel(ctx);
  // Declared before chat, whose spawn refers to it, so it outlives chat.
  base::Threads helpers;
  openCodeChat chat({.req = req,
                     .v1 = !isNew,
                     .task = ctx,
                     .questions = questions,
                     .onSession = onSession,
                     .onEvent = onEvent,
                     .firstPromptWait = req.Timings.openCodePrompt,
                     .spawn = [&helpers](std::function<void()> fn) { helpers.Go(std::move(fn)); }});
  // The configuration travels in an environment variable, which leaves the user's own settings
  // files untouched. The callbacks refer to chat and are used only while talk runs.
  conversation c{.req = req,
                 .args = {"acp"},
                 .extraEnv = {"OPENCODE_CONFIG_CONTENT=" + *config},
                 .start = [&](const Send& send) { chat.Start(send); },
                 .onLine = [&](std::string_view line, const Send& send) { return chat.Line(line, send); },
                 .stop = [&] { return chat.Stop(); }};
  auto err = talk(ctx, "OpenCode", c);
  // Questions are ended before the wait, as a helper may be waiting for an answer that will no
  // longer come. The result is taken only after the helpers have finished.
  endQuestions();
  helpers.Wait();
  Outcome out = chat.Result();
  // An error from talk replaces the one in the chat's result, while the session and the text
  // gathered so far are kept.
  if (err) out.Err = *err;
  return out;
}

// The folder and the isolation flag play no part in the arguments; isolation in a terminal comes
// from openCodeTerminalEnv.
base::Result<std::vector<std::string>> openCodeArgs(const base::Context& ctx, const std::string& binary,
                                                    const std::string&, const std::string& session, bool) {
  auto fresh = openCodeIsNew(ctx, binary);
  if (!fresh) return base::Fail(fresh.error());
  if (*fresh) return std::vector<std::string>{"--standalone", "--session", session};
  return std::vector<std::string>{"--session", session};
}

base::Result<std::vector<std::string>> openCodeTerminalEnv(const base::Context& ctx, const std::string& binary,
                                                           const std::string& dir, bool isolated) {
  // Without isolation nothing is added, and OpenCode is not even started to ask for its version.
  if (!isolated) return std::vector<std::string>{};
  auto fresh = openCodeIsNew(ctx, binary);
  if (!fresh) return base::Fail(fresh.error());
  json config = json::object();
  if (*fresh) {
    config["policies"] = json::array({ruleJSON({"mcp.use", "*", "deny"})});
  } else {
    // OpenCode 1 turns connected tools off one server at a time.
    auto settings = openCodeOutput(ctx, binary, dir, {"debug", "config"});
    if (!settings) return base::Fail(settingsCommandFault(settings.error()));
    auto own = openCodeV1Own(*settings);
    if (!own) return base::Fail(own.error());
    // No servers means nothing to switch off, so no variable is set.
    if (own->servers.empty()) return std::vector<std::string>{};
    json servers = json::object();
    for (const auto& name : own->servers) servers[name] = {{"enabled", false}};
    config["mcp"] = std::move(servers);
  }
  try {
    return std::vector<std::string>{"OPENCODE_CONFIG_CONTENT=" + config.dump()};
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("{}: {}", kUnknownRules, base::errtext::JSON(e)));
  }
}

}  // namespace ovrin::program
