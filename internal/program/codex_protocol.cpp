// Reading Codex's application-server messages: the message itself, the
// parameters of notifications and their items, the account of the login
// check, and the questions that its approval requests become.
#include <array>
#include <cctype>

#include "internal/base/text.h"
#include "internal/program/codex.h"

namespace ovrin::program {

namespace {

// Reads a text member; null leaves it as it was, another kind fails.
bool text(rj::Value v, std::string& out) { return rj::String(v, out); }

// The raw text of a value kept undecoded: empty when missing or null.
std::string raw(rj::Value v) { return v.Missing() || v.IsNull() ? std::string() : std::string(v.Raw()); }

// Members with unknown names are passed over, while a known text member of another kind ends the
// pass with false, which makes readCodexNotice reject the whole notice.
bool readItem(rj::Value v, codexItem& item) {
  if (!rj::ObjectOrNull(v)) return false;
  return rj::Members(v, [&](std::string_view key, rj::Value m) {
    if (key == "id") return text(m, item.ID);
    if (key == "type") return text(m, item.Type);
    if (key == "text") return text(m, item.Text);
    if (key == "command") return text(m, item.Command);
    if (key == "query") return text(m, item.Query);
    if (key == "server") return text(m, item.Server);
    if (key == "tool") return text(m, item.Tool);
    if (key == "path") return text(m, item.Path);
    // The changes stay raw text and are not checked here: event() parses them later, so a
    // "changes" that is not a list costs the file names, not the item.
    if (key == "changes") {
      item.Changes = raw(m);
      return true;
    }
    // An absent or null result leaves Result unset; an object sets it, even without content. The
    // two states must stay apart, since empty text means a result that carried no content.
    if (key == "result") {
      if (!rj::ObjectOrNull(m)) return false;
      if (m.IsNull()) {
        item.Result.reset();
        return true;
      }
      // Sets Result to empty text before the members are read, because the lambda below writes
      // through *item.Result and needs it to hold a value.
      item.Result = raw(rj::Value());
      return rj::Members(m, [&](std::string_view k, rj::Value c) {
        if (k == "content") *item.Result = raw(c);
        return true;
      });
    }
    return true;
  });
}

// A null turn changes nothing. An object sets TurnStatus to empty text first, so a turn without a
// status still differs from a notice without a turn.
bool readTurn(rj::Value v, codexNotice& n) {
  if (!rj::ObjectOrNull(v)) return false;
  if (v.IsNull()) return true;
  n.TurnStatus = "";
  return rj::Members(v, [&](std::string_view key, rj::Value m) {
    if (key == "status") return text(m, *n.TurnStatus);
    if (key == "error") {
      if (!rj::ObjectOrNull(m)) return false;
      // Turns that went well may carry "error": null, which must not count as a failure.
      if (m.IsNull()) {
        n.TurnError.reset();
        return true;
      }
      // An error object counts as an error even without a message: the text is set first, then
      // filled if the message is there.
      n.TurnError = "";
      return rj::Members(m, [&](std::string_view k, rj::Value e) { return k != "message" || text(e, *n.TurnError); });
    }
    return true;
  });
}

// The characters a shell takes as they are outside quotes.
bool plainShellChar(char c) {
  // isalnum is undefined for negative values, hence the cast. Bytes from 0x80 up belong to UTF-8
  // characters, which a shell takes literally.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || std::isalnum(u)) return true;
  return std::string_view("-_=+/,.:@%^").find(c) != std::string_view::npos;
}

// The one shell word that text is, quotes removed; nothing when text is
// more or other than a single literal word (expansions, operators, blanks).
std::optional<std::string> shellWord(std::string_view t) {
  // Quoted and bare pieces that touch are joined into one word, as a shell does. For 'echo '"'"'a
  // b'"'"'' the pieces are echo and a blank, a single quote, a b, a single quote and nothing,
  // which gives echo 'a b'.
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '\'') {
      // Nothing is escaped inside single quotes, so the next one ends the piece; without one the
      // text is no complete word.
      size_t end = t.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(t.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= t.size()) return std::nullopt;
        c = t[i];
        if (c == '"') break;
        // These two start expansions even inside double quotes, so the text alone does not tell
        // what would run.
        if (c == '$' || c == '`') return std::nullopt;
        // Inside double quotes a backslash escapes just these five characters; before another one
        // it stays in the word, so "\d" keeps both. Backslash and line feed together vanish.
        if (c == '\\' && i + 1 < t.size() && std::string_view("$`\"\\\n").find(t[i + 1]) != std::string_view::npos) {
          if (t[++i] != '\n') out.push_back(t[i]);
          continue;
        }
        out.push_back(c);
      }
      // The loop stops on the closing quote; this steps past it.
      ++i;
    } else if (c == '\\') {
      // Outside quotes a backslash makes the next character literal, except a line feed, which
      // disappears with it. At the very end it has nothing to escape.
      if (i + 1 >= t.size()) return std::nullopt;
      if (t[i + 1] != '\n') out.push_back(t[i + 1]);
      i += 2;
    } else if (plainShellChar(c)) {
      out.push_back(c);
      ++i;
    } else {
      // A blank, an operator, a glob or a dollar sign ends up here, so "'ls' extra" and "'ls' &&
      // rm" are both turned down rather than cut short.
      return std::nullopt;
    }
  }
  return out;
}

// The depth of brackets in a validated JSON text.
size_t depthOf(std::string_view text) {
  // Brackets inside strings do not count, so {"a":["]"]} has depth 2. The text must be balanced,
  // as depth is unsigned and would wrap below zero.
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// An object's members as raw values, by name (the last of duplicates);
// empty for anything but an object.
std::map<std::string, std::string_view> membersOf(rj::Value v) {
  // The values are views into the text behind v and must not outlive it. The map also sorts the
  // names, which fixes the order in which codexQuestion shows them.
  std::map<std::string, std::string_view> out;
  rj::Members(v, [&](std::string_view key, rj::Value m) {
    out[std::string(key)] = m.Raw();
    return true;
  });
  return out;
}

// Gives empty text for anything but a JSON string, so a missing member and one of another kind
// look alike to the callers.
std::string textOf(std::string_view rawValue) {
  std::string out;
  rj::Value v(rawValue);
  if (v.kind() == rj::Kind::String) out = rj::Decode(v);
  return out;
}

// Writes on one line; invalid UTF-8 is replaced, where the default handler would throw.
std::string encode(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Empty, too deeply nested and malformed text all become null. The depth is measured on the text,
// before a parse could build the nested value.
json decodeRaw(std::string_view rawValue) {
  // Our writer recurses; nothing Codex sends is nested this deep.
  if (rawValue.empty() || depthOf(rawValue) > 64) return nullptr;
  json j = json::parse(rawValue, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

// The id is kept as raw JSON, so the number 5 and the string "5" remain different, and a null id
// equals a missing one. A line that is no JSON object leaves m untouched; a later failure leaves
// it partly filled, so m counts only after true.
bool readCodexMessage(std::string_view line, codexMessage& m) {
  rj::Value root;
  if (!rj::Parse(line, root) || root.kind() != rj::Kind::Object) return false;
  m = codexMessage{};
  return rj::Members(root, [&](std::string_view key, rj::Value v) {
    if (key == "id") {
      m.ID = v.IsNull() ? std::string_view() : v.Raw();
      return true;
    }
    if (key == "method") return text(v, m.Method);
    if (key == "params") {
      m.Params = v;
      return true;
    }
    if (key == "result") {
      m.Result = v;
      return true;
    }
    if (key == "error") {
      if (!rj::ObjectOrNull(v)) return false;
      // "error": null means no error, while an empty object is one with an empty message.
      m.HasError = !v.IsNull();
      m.ErrorMessage.clear();
      return rj::Members(v, [&](std::string_view k, rj::Value e) {
        if (k == "message") return text(e, m.ErrorMessage);
        // The code is checked for its kind but not kept.
        if (k == "code") return e.kind() == rj::Kind::Number || e.IsNull();
        return true;
      });
    }
    return true;
  });
}

// One known member of the wrong kind, such as a numeric threadId, makes the whole notice false,
// even if the rest was read.
bool readCodexNotice(rj::Value params, codexNotice& n) {
  if (!rj::ObjectOrNull(params)) return false;
  n = codexNotice{};
  return rj::Members(params, [&](std::string_view key, rj::Value v) {
    if (key == "threadId") return text(v, n.ThreadID);
    if (key == "itemId") return text(v, n.ItemID);
    if (key == "changes") {
      n.Changes = raw(v);
      return true;
    }
    if (key == "item") {
      if (!rj::ObjectOrNull(v)) return false;
      if (v.IsNull()) {
        n.Item.reset();
        return true;
      }
      n.Item.emplace();
      return readItem(v, *n.Item);
    }
    if (key == "turn") return readTurn(v, n);
    return true;
  });
}

// Takes off the shell around a command when what remains is exactly one literal word, and
// otherwise returns the command whole, so that nothing is hidden from the reader. For /bin/bash
// -lc 'touch made.txt' the name is bash, the rest after -lc is one word, and touch made.txt is
// shown.
std::string unwrapShell(std::string_view command) {
  std::string original(command);
  size_t blank = command.find(' ');
  if (blank == std::string_view::npos) return original;
  std::string_view shell = command.substr(0, blank);
  // Without a slash rfind gives npos, and npos + 1 is 0, so the name is taken whole.
  std::string_view name = shell.substr(shell.rfind('/') + 1);
  if (name != "bash" && name != "zsh" && name != "sh") return original;
  std::string_view rest = command.substr(blank + 1);
  if (base::StartsWith(rest, "-lc ")) {
    rest.remove_prefix(4);
  } else if (base::StartsWith(rest, "-c ")) {
    rest.remove_prefix(3);
  } else {
    return original;
  }
  auto word = shellWord(rest);
  // An empty script is shown with its shell, as an empty line would tell nothing.
  return word && !word->empty() ? *word : original;
}

// The line shown for an item, empty for types that have none. Tools of the service's own server go
// by their bare name, others after their server, as in "docs search".
std::string codexItem::event() const {
  if (Type == "mcpToolCall") return Server == "ovrin" ? Tool : Server + " " + Tool;
  if (Type == "commandExecution") return Command.empty() ? "Bash" : "Bash: " + unwrapShell(Command);
  if (Type == "fileChange") {
    std::vector<std::string> paths;
    rj::Value list;
    // Each step runs only if the one before it succeeded, and a failure anywhere falls back to a
    // plain "Edit". Two changes of a.txt and b.txt give "Edit: a.txt, b.txt".
    bool fine = !Changes.empty() && rj::Parse(Changes, list) && rj::ArrayOrNull(list) &&
                rj::Elements(list, [&](rj::Value change) {
                  std::string path;
                  bool ok = rj::ObjectOrNull(change) && rj::Members(change, [&](std::string_view k, rj::Value p) {
                              return k != "path" || text(p, path);
                            });
                  paths.push_back(std::move(path));
                  return ok;
                });
    if (!fine || paths.empty()) return "Edit";
    return "Edit: " + base::Join(paths, ", ");
  }
  return "";
}

// Empty text stands for an unreadable answer as well as for no login. An account, if there is one,
// decides the label before requiresOpenaiAuth is looked at.
std::string codexAccount(std::string_view result) {
  rj::Value root;
  if (!rj::Parse(result, root) || !rj::ObjectOrNull(root)) return "";
  std::optional<std::string> type;
  std::optional<bool> requiresAuth;
  bool fine = rj::Members(root, [&](std::string_view key, rj::Value v) {
    if (key == "account") {
      if (!rj::ObjectOrNull(v)) return false;
      if (v.IsNull()) {
        type.reset();
        return true;
      }
      // Set first so that the lambda has a string to write into.
      type = "";
      return rj::Members(v, [&](std::string_view k, rj::Value t) { return k != "type" || text(t, *type); });
    }
    if (key == "requiresOpenaiAuth") {
      if (v.IsNull()) {
        requiresAuth.reset();
        return true;
      }
      bool b = false;
      if (!rj::Bool(v, b)) return false;
      requiresAuth = b;
    }
    return true;
  });
  if (!fine) return "";
  if (type) {
    if (*type == "chatgpt") return "ChatGPT account";
    if (*type == "apiKey") return "API key";
    return *type;
  }
  // value_or rather than a test and a dereference: g++ cannot see that the
  // dereferenced value is always set and warns (maybe-uninitialized).
  if (!requiresAuth.value_or(true)) return "Own provider";
  return "";
}

// Turns an approval request into a label, the input to show and a function that builds the reply.
// An empty label marks a request to be refused without asking; nullopt marks a method that is not
// supported.
std::optional<codexAsk> codexQuestion(const codexChanges& changes, std::string_view method, rj::Value params) {
  auto fields = membersOf(params);
  // Must be read before the loop below erases itemId from the fields.
  std::string itemId = textOf(fields.count("itemId") ? fields["itemId"] : std::string_view());
  static const std::array<std::string_view, 10> dropped = {"threadId",
                                                           "turnId",
                                                           "itemId",
                                                           "approvalId",
                                                           "startedAtMs",
                                                           "environmentId",
                                                           "commandActions",
                                                           "availableDecisions",
                                                           "proposedExecpolicyAmendment",
                                                           "proposedNetworkPolicyAmendments"};
  for (auto key : dropped) fields.erase(std::string(key));
  for (auto it = fields.begin(); it != fields.end();) {
    // Both branches yield the next iterator, since erase invalidates the one it is given.
    it = rj::Value(it->second).IsNull() ? fields.erase(it) : std::next(it);
  }
  // Replaced values are written here and the fields point at them.
  std::vector<std::string> written;
  // Keeps a second push_back from moving the first string, as a view of a short string points into
  // the string object itself.
  written.reserve(2);
  // Joins the fields by hand so that each value appears exactly as Codex wrote it. The result is a
  // copy, independent of the views.
  auto input = [&] {
    std::string out = "{";
    for (const auto& [key, value] : fields) {
      if (out.size() > 1) out += ',';
      out += encode(json(key)) + ":" + std::string(value);
    }
    return out + "}";
  };
  // The reply function may outlive this call; it holds pointers to literals, which last as long as
  // the program.
  auto decision = [](const char* yes, const char* no) {
    return [yes, no](bool allowed) { return json{{"decision", allowed ? yes : no}}; };
  };

  if (method == "item/commandExecution/requestApproval") {
    // Just the kind "command" is left out; another kind stays visible in the input.
    if (auto kind = fields.find("kind"); kind != fields.end() && textOf(kind->second) == "command") fields.erase(kind);
    if (auto cmd = fields.find("command"); cmd != fields.end() && rj::Value(cmd->second).kind() == rj::Kind::String) {
      written.push_back(encode(json(unwrapShell(textOf(cmd->second)))));
      cmd->second = written.back();
    }
    return codexAsk{.label = "Bash", .input = input(), .answer = decision("accept", "decline")};
  }
  if (method == "item/fileChange/requestApproval") {
    // The request names an item but not its changes, so these come from what was recorded earlier.
    // For an unknown item there is nothing to show, hence the empty label.
    auto recorded = changes.find(itemId);
    if (recorded == changes.end()) return codexAsk{.label = "", .input = "", .answer = decision("accept", "decline")};
    fields["changes"] = recorded->second;
    return codexAsk{.label = "Edit", .input = input(), .answer = decision("accept", "decline")};
  }
  if (method == "item/permissions/requestApproval") {
    // Decoded now and copied into the reply function, so a grant returns what was asked without
    // needing the text of params later.
    json asked = decodeRaw(fields.count("permissions") ? fields["permissions"] : std::string_view());
    return codexAsk{.label = "permissions", .input = input(), .answer = [asked](bool allowed) {
                      return json{{"permissions", allowed ? asked : json::object()}, {"scope", "turn"}};
                    }};
  }
  if (method == "mcpServer/elicitation/request") {
    std::string mode = textOf(fields.count("mode") ? fields["mode"] : std::string_view());
    // A plain confirmation has a schema without fields; anything else asks for
    // what the user would have to type, which cannot be answered from here.
    bool wantsFields = false;
    if (auto schema = fields.find("requestedSchema"); schema != fields.end()) {
      rj::Value s(schema->second);
      // A schema that cannot be understood is treated as asking for fields.
      if (s.kind() != rj::Kind::Object) {
        wantsFields = true;
      } else {
        rj::Value props;
        rj::Members(s, [&](std::string_view k, rj::Value v) {
          if (k == "properties") props = v;
          return true;
        });
        wantsFields = !props.Missing() && !props.IsNull() && !membersOf(props).empty();
        // membersOf is empty for a list or a text too, so without this such properties would pass
        // for a plain confirmation.
        if (!props.Missing() && !props.IsNull() && props.kind() != rj::Kind::Object) wantsFields = true;
      }
    }
    auto answer = [](bool allowed) {
      return allowed ? json{{"action", "accept"}, {"content", json::object()}} : json{{"action", "decline"}};
    };
    std::string label = mode != "url" && !wantsFields ? "connected tool" : "";
    return codexAsk{.label = label, .input = label.empty() ? "" : input(), .answer = answer};
  }
  if (method == "item/tool/requestUserInput") {
    // Replies with no answers whatever the decision is.
    return codexAsk{.label = "", .input = "", .answer = [](bool) { return json{{"answers", json::object()}}; }};
  }
  return std::nullopt;
}

}  // namespace ovrin::program
