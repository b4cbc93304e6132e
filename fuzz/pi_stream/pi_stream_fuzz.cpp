// Pi's RPC output as the adapter reads it: the input is Pi's standard
// output, one record a line, handed line by line to the conversation. The
// task folder does not exist and the user refuses every question, so no
// confirmation may ever be answered yes. Every message sent back must be one
// Pi can read (a JSON object of a known type), every event one the service
// can take, and a failed run carries no result. Each line is also offered to
// the label and path readers.
#include "fuzz/support.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/program/pi.h"

namespace {

using namespace ovrin;
using program::Event;
using program::json;

constexpr size_t kMaxPicture = 10 * 1024 * 1024;
constexpr const char* kFolder = "/nonexistent/ovrin-fuzz-task";

void checkEvent(const Event& e) {
  OVRIN_CHECK(e.Kind == "text" || e.Kind == "tool" || e.Kind == "image" || e.Kind == "notice", "an event of kind {}",
              fuzz::Show(e.Kind));
  OVRIN_CHECK(base::IsValidUTF8(e.Body), "a {} event's body is not UTF-8: {}", e.Kind, fuzz::Show(e.Body));
  if (e.Kind == "text") OVRIN_CHECK(!base::TrimSpace(e.Body).empty(), "a blank text event");
  if (e.Kind == "image") {
    OVRIN_CHECK(e.Picture && !e.Picture->Data.empty() && e.Picture->Data.size() <= kMaxPicture,
                "an image event without a proper picture");
    OVRIN_CHECK(e.Body == "Picture" || base::StartsWith(e.Body, "Picture from "), "a picture captioned {}",
                fuzz::Show(e.Body));
  } else {
    OVRIN_CHECK(!e.Picture, "a {} event with a picture", e.Kind);
  }
  if (e.Kind == "notice") {
    OVRIN_CHECK(base::StartsWith(e.Body, "Pi could not reach your notes and files in Ovrin: "), "a notice {}",
                fuzz::Show(e.Body));
  }
}

void checkSent(const json& m) {
  OVRIN_CHECK(m.is_object() && m.contains("type") && m["type"].is_string(), "sent {}", fuzz::Show(m.dump()));
  const std::string type = m["type"].get<std::string>();
  if (type == "extension_ui_response") {
    OVRIN_CHECK(m.contains("id") && m["id"].is_string(), "an answer without a text id");
    bool cancelled = m.contains("cancelled") && m["cancelled"] == true;
    bool refused = m.contains("confirmed") && m["confirmed"] == false;
    OVRIN_CHECK(cancelled || refused, "a dialog answered {} though nothing may be allowed", fuzz::Show(m.dump()));
  } else if (type == "prompt") {
    OVRIN_CHECK(m.value("id", "") == "prompt" && m.value("message", "") == "the prompt", "a prompt {}",
                fuzz::Show(m.dump()));
  } else {
    OVRIN_CHECK(type == "abort", "a message of type {}", fuzz::Show(type));
  }
  OVRIN_CHECK(base::IsValidUTF8(m.dump()), "an answer that is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  program::Request req;
  req.Dir = kFolder;
  req.Prompt = "the prompt";
  req.Ask = [](const base::Context&, const std::string&, const std::string& label, const std::string&) {
    OVRIN_CHECK(base::IsValidUTF8(label), "a question labelled {}", fuzz::Show(label));
    return std::pair<bool, std::string>(false, "no");
  };
  base::Mutex mu;
  std::vector<json> sent;
  program::Send send = [&](const json& m) {
    base::MutexLock l(mu);
    sent.push_back(m);
  };
  std::vector<Event> events;
  std::vector<std::string> sessions;
  program::Outcome out;
  bool finished = false;
  {
    program::piStream stream(
        req, base::Context::Background(), [&](const std::string& s) { sessions.push_back(s); },
        [&](const Event& e) { events.push_back(e); });
    for (size_t start = 0; start < in.size() && !finished;) {
      size_t nl = in.find('\n', start);
      size_t end = nl == std::string_view::npos ? in.size() : nl + 1;
      std::string_view line = in.substr(start, end - start);
      finished = stream.Line(line, send);
      program::piLabel(line, line);
      OVRIN_CHECK(!program::piAllows(kFolder, "read", line) && !program::piAllows(kFolder, "ls", line),
                  "a call allowed in a folder that is not there");
      start = end;
    }
    out = stream.Result();
  }
  for (const Event& e : events) checkEvent(e);
  for (const json& m : sent) checkSent(m);
  for (const auto& s : sessions) OVRIN_CHECK(!s.empty() && base::IsValidUTF8(s), "a session {}", fuzz::Show(s));
  OVRIN_CHECK(out.SessionID.empty() || (!sessions.empty() && out.SessionID == sessions.back()),
              "the outcome's session {} was not reported", fuzz::Show(out.SessionID));
  if (out.Err) {
    OVRIN_CHECK(out.Result.empty(), "a failed run with a result");
    OVRIN_CHECK(base::StartsWith(out.Err->Text(), "Pi: "), "an error {}", fuzz::Show(out.Err->Text()));
  }
  OVRIN_CHECK(base::IsValidUTF8(out.Result), "the result is not UTF-8");
  return 0;
}
