// Claude Code's stream-json output: session reports, progress events,
// pictures returned by tools, and the final result.
#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/program/internal.h"

namespace ovrin::program {

namespace {

namespace rj = base::json;

// The service's own tools, as Claude Code names them.
constexpr std::string_view kOurPrefix = "mcp__ovrin__";

// input keeps its default value when the block has no such key; the other fields stay empty.
struct assistantBlock {
  std::string type, id, text, name;
  rj::Value input;
};

// Decodes an assistant message's content as a list of blocks. Any value of
// the wrong kind fails the whole list, as a record decoder would.
bool assistantBlocks(rj::Value content, std::vector<assistantBlock>& out) {
  if (!rj::ArrayOrNull(content)) return false;
  return rj::Elements(content, [&](rj::Value v) {
    if (!rj::ObjectOrNull(v)) return false;
    assistantBlock b;
    bool ok = rj::Members(v, [&](std::string_view key, rj::Value m) {
      if (key == "type") return rj::String(m, b.type);
      if (key == "id") return rj::String(m, b.id);
      if (key == "text") return rj::String(m, b.text);
      if (key == "name") return rj::String(m, b.name);
      if (key == "input") {
        if (!rj::ObjectOrNull(m)) return false;
        b.input = m;
      }
      return true;
    });
    // A block is added even when its decoding failed, so out may hold partial blocks after false
    // and the caller must drop the whole list.
    out.push_back(std::move(b));
    return ok;
  });
}

// The service's prefix is cut for display: "mcp__ovrin__search_notes" with the query "cats"
// becomes "search_notes: cats".
std::string toolLabel(const assistantBlock& b) {
  std::string name = b.name;
  if (base::StartsWith(name, kOurPrefix)) name.erase(0, kOurPrefix.size());
  // The first of these input keys with a non-empty text describes the call.
  return labelWith(std::move(name), b.input.Raw(),
                   {"command", "file_path", "pattern", "query", "url", "title", "description"});
}

// data stays undecoded here, so sources that are not used cost no decoding.
struct imageSource {
  std::string type, mediaType;
  rj::Value data;
};

// The pictures among the blocks of a tool result's content; false when the
// content is not a list of such blocks.
bool resultImages(rj::Value content, std::vector<imageSource>& out) {
  if (!rj::ArrayOrNull(content)) return false;
  return rj::Elements(content, [&](rj::Value v) {
    if (!rj::ObjectOrNull(v)) return false;
    std::string type;
    imageSource src;
    bool ok = rj::Members(v, [&](std::string_view key, rj::Value m) {
      if (key == "type") return rj::String(m, type);
      if (key == "source") {
        if (!rj::ObjectOrNull(m)) return false;
        return rj::Members(m, [&](std::string_view k, rj::Value s) {
          if (k == "type") return rj::String(s, src.type);
          if (k == "media_type") return rj::String(s, src.mediaType);
          if (k == "data") {
            // A null is accepted but leaves data missing, which pictureEvents skips; any other
            // kind fails the list.
            if (s.kind() == rj::Kind::String) src.data = s;
            return s.kind() == rj::Kind::String || s.IsNull();
          }
          return true;
        });
      }
      return true;
    });
    // Blocks of other types, and images given by URL, are passed over without failing the list.
    if (ok && type == "image" && src.type == "base64") out.push_back(std::move(src));
    return ok;
  });
}

// Gives no events at all when one block is malformed, since the list is decoded before the first
// event is made. Also records each tool call's label under its ID, where pictureEvents finds it
// when the result arrives in a later line.
std::vector<Event> assistantEvents(rj::Value content, toolLabels& labels) {
  std::vector<assistantBlock> blocks;
  if (!assistantBlocks(content, blocks)) return {};
  std::vector<Event> events;
  for (const auto& b : blocks) {
    if (b.type == "text") {
      // The trimming only decides whether the text is blank; the body keeps its white space.
      if (!base::TrimSpace(b.text).empty()) events.push_back(Event{.Kind = "text", .Body = b.text, .Picture = {}});
    } else if (b.type == "tool_use") {
      std::string label = toolLabel(b);
      labels[b.id] = label;
      events.push_back(Event{.Kind = "tool", .Body = std::move(label), .Picture = {}});
    }
  }
  return events;
}

// Decodes in two stages: first the list of blocks, where one bad block drops everything, then each
// tool result's content by itself, where a bad one costs only its own pictures.
std::vector<Event> pictureEvents(rj::Value content, const toolLabels& labels) {
  struct userBlock {
    std::string type, toolUseID;
    rj::Value content;
  };
  std::vector<userBlock> blocks;
  if (!rj::ArrayOrNull(content)) return {};
  bool ok = rj::Elements(content, [&](rj::Value v) {
    if (!rj::ObjectOrNull(v)) return false;
    userBlock b;
    bool fine = rj::Members(v, [&](std::string_view key, rj::Value m) {
      if (key == "type") return rj::String(m, b.type);
      if (key == "tool_use_id") return rj::String(m, b.toolUseID);
      // Accepts content of any kind here, because a tool result may be a plain string and must not
      // fail its neighbours.
      if (key == "content") b.content = m;
      return true;
    });
    blocks.push_back(std::move(b));
    return fine;
  });
  if (!ok) return {};
  std::vector<Event> events;
  for (const auto& b : blocks) {
    if (b.type != "tool_result") continue;
    std::vector<imageSource> images;
    if (!resultImages(b.content, images)) continue;  // plain text, for one
    for (const auto& img : images) {
      if (img.data.Missing()) continue;
      std::string_view data;
      std::string decoded;
      // When the text cannot be used as it stands, it is decoded into its own string. That string
      // must live as long as data, which then points into it.
      if (!rj::Plain(img.data, data)) {
        decoded = rj::Decode(img.data);
        data = decoded;
      }
      auto pic = picture(img.mediaType, data);
      // picture refuses some input, such as broken base64, an SVG or a picture that is too large;
      // the others in the same result still go out.
      if (!pic) continue;
      // labels is const and is only searched, so an unknown call ID adds no entry and gets the
      // plain caption.
      auto label = labels.find(b.toolUseID);
      std::string caption = label == labels.end() ? "Picture" : "Picture from " + label->second;
      events.push_back(Event{.Kind = "image", .Body = std::move(caption), .Picture = std::move(*pic)});
    }
  }
  return events;
}

}  // namespace

// Takes the content list by itself, not a whole output line. claudeStream::Line calls
// assistantEvents directly, having already parsed its line.
std::vector<Event> claudeEvents(std::string_view content, toolLabels& labels) {
  rj::Value v;
  if (!rj::Parse(content, v)) return {};
  return assistantEvents(v, labels);
}

std::vector<Event> claudePictures(std::string_view content, const toolLabels& labels) {
  rj::Value v;
  if (!rj::Parse(content, v)) return {};
  return pictureEvents(v, labels);
}

// Calling an empty std::function throws, so missing handlers are replaced by ones that do nothing
// and Line can call them unchecked.
claudeStream::claudeStream(SessionFn onSession, EventFn onEvent)
    : onSession_(onSession ? std::move(onSession) : SessionFn([](const std::string&) {})),
      onEvent_(onEvent ? std::move(onEvent) : EventFn([](const Event&) {})) {}

// Reads all fields into locals first and acts only when every known field has the right kind. A
// malformed line therefore changes neither the session nor the result.
void claudeStream::Line(std::string_view text) {
  rj::Value line;
  if (!rj::Parse(text, line) || !rj::ObjectOrNull(line)) return;
  std::string type, session, subtype;
  bool isError = false;
  bool subAgent = false;
  rj::Value result, content;
  bool ok = rj::Members(line, [&](std::string_view key, rj::Value v) {
    if (key == "type") return rj::String(v, type);
    if (key == "session_id") return rj::String(v, session);
    if (key == "subtype") return rj::String(v, subtype);
    if (key == "is_error") return rj::Bool(v, isError);
    if (key == "result") {
      if (v.kind() == rj::Kind::String) result = v;
      // A null result leaves the value missing, which is later taken as an empty text; a number or
      // an object rejects the line.
      return v.kind() == rj::Kind::String || v.IsNull() || v.Missing();
    }
    if (key == "parent_tool_use_id") {
      subAgent = v.kind() == rj::Kind::String;
      return v.kind() == rj::Kind::String || v.IsNull();
    }
    if (key == "message") {
      if (!rj::ObjectOrNull(v)) return false;
      return rj::Members(v, [&](std::string_view k, rj::Value m) {
        if (k == "content") content = m;
        return true;
      });
    }
    return true;
  });
  if (!ok) return;

  // Reports each change, not each new ID: s1, s2, s1 gives three reports, while a repeated s1
  // gives one.
  if (!session.empty() && session != result_.SessionID) {
    result_.SessionID = session;
    onSession_(session);
  }
  if (type == "result") {
    result_.Result = result.Missing() ? std::string() : rj::Decode(result);
    // The last result line decides, so an earlier error must not survive a later success.
    result_.Err.reset();
    if (isError) {
      std::string text = result_.Result;
      // An error without a text is described by its subtype: "error_max_turns" becomes "error max
      // turns".
      if (text.empty()) {
        text = subtype;
        std::replace(text.begin(), text.end(), '_', ' ');
      }
      result_.Err = base::Error(text);
      // After an error line the result is empty, so a caller never gets both from the stream.
      result_.Result.clear();
    }
  } else if (type == "assistant") {
    // A sub-agent's messages are its own business, but the labels of its
    // tool calls caption the pictures they return.
    auto events = assistantEvents(content, labels_);
    if (!subAgent) {
      for (const auto& e : events) onEvent_(e);
    }
  } else if (type == "user") {
    // Unlike assistant messages, these are not held back for a sub-agent.
    for (const auto& e : pictureEvents(content, labels_)) onEvent_(e);
  }
}

// Feeds a stream from a line reader until the reader has no more, without running a process.
claudeResult parseClaude(lineReader& lines, const SessionFn& onSession, const EventFn& onEvent) {
  claudeStream stream(onSession, onEvent);
  while (auto line = lines.Next()) stream.Line(*line);
  return stream.Result();
}

}  // namespace ovrin::program
