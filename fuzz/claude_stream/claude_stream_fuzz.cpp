// Claude Code's stream-json output as the adapter reads it: the input is the
// agent's standard output, one record a line. It is read twice, line by line
// straight into the stream reader and through the line reader from a pipe
// written in uneven pieces; both must give the same sessions, events and
// result (the input many times over checks the reader on lines far longer
// than its chunks). Every event must be one the service can take (valid UTF-8, a known
// kind, pictures only on image events, each decoded and at most 10 MiB).
// Each line is also offered to the other readers of agent output: the
// content readers, MCP pictures, the picture decoder (against base64's own)
// and the login label.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "fuzz/agent_event.h"
#include "fuzz/support.h"
#include "internal/base/platform.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/program/internal.h"

namespace {

using namespace ovrin;
using program::Event;

using fuzz::kMaxPicture;

struct Seen {
  std::vector<std::string> sessions;
  std::vector<Event> events;
  program::claudeResult result;
};

void checkEvent(const Event& e) { fuzz::CheckEvent(e); }

bool same(const Event& a, const Event& b) {
  bool pictures = a.Picture.has_value() == b.Picture.has_value() && (!a.Picture || a.Picture->Data == b.Picture->Data);
  return a.Kind == b.Kind && a.Body == b.Body && pictures;
}

void checkRun(const Seen& s) {
  for (size_t i = 0; i < s.sessions.size(); ++i) {
    OVRIN_CHECK(!s.sessions[i].empty() && base::IsValidUTF8(s.sessions[i]), "session {} reported as {}", i,
                fuzz::Show(s.sessions[i]));
    if (i > 0) OVRIN_CHECK(s.sessions[i] != s.sessions[i - 1], "the same session reported twice in a row");
  }
  OVRIN_CHECK(s.result.SessionID == (s.sessions.empty() ? "" : s.sessions.back()),
              "the result's session {} is not the last one reported", fuzz::Show(s.result.SessionID));
  OVRIN_CHECK(base::IsValidUTF8(s.result.Result), "the result is not UTF-8");
  if (s.result.Err) OVRIN_CHECK(s.result.Result.empty(), "a failed run with a result");
  for (const Event& e : s.events) checkEvent(e);
}

Seen direct(const std::vector<std::string_view>& lines) {
  Seen s;
  program::claudeStream stream([&](const std::string& id) { s.sessions.push_back(id); },
                               [&](const Event& e) { s.events.push_back(e); });
  for (auto line : lines) stream.Line(line);
  s.result = stream.Result();
  return s;
}

// The lines of the output as the line reader reads them from a pipe written
// in pieces of sizes drawn from the input.
std::vector<std::string> readLines(std::string_view in) {
  int fds[2];
  OVRIN_CHECK(base::platform::Pipe(fds), "no pipe");
  std::jthread writer([&, w = fds[1]] {
    uint32_t state = 2166136261u;
    for (unsigned char c : in.substr(0, 256)) state = (state ^ c) * 16777619u;
    for (size_t off = 0; off < in.size();) {
      state = state * 1103515245u + 12345u;
      size_t n = std::min<size_t>(in.size() - off, 1 + (state >> 16) % (in.size() > 65536 ? 30000 : 97));
      if (!base::proc::WriteAll(w, in.substr(off, n))) break;
      off += n;
    }
    ::close(w);
  });
  std::vector<std::string> lines;
  program::lineReader reader(fds[0], base::Signal());
  // Lines are collected first, so that a slow handler is not what is tested.
  while (auto line = reader.Next()) lines.emplace_back(*line);
  ::close(fds[0]);
  writer.join();
  return lines;
}

std::vector<std::string_view> splitLines(std::string_view in) {
  std::vector<std::string_view> split;
  for (size_t start = 0; start < in.size();) {
    size_t nl = in.find('\n', start);
    size_t end = nl == std::string_view::npos ? in.size() : nl + 1;
    split.push_back(in.substr(start, end - start));
    start = end;
  }
  return split;
}

void sameLines(const std::vector<std::string>& lines, const std::vector<std::string_view>& split) {
  OVRIN_CHECK(lines.size() == split.size(), "the line reader gave {} lines for {}", lines.size(), split.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    OVRIN_CHECK(lines[i] == split[i], "line {} of {} bytes read as {}", i, split[i].size(), fuzz::Show(lines[i]));
  }
}

void otherReaders(std::string_view line) {
  program::toolLabels labels;
  for (const Event& e : program::claudeEvents(line, labels)) {
    checkEvent(e);
    OVRIN_CHECK(e.Kind != "image", "an assistant message gave a picture");
  }
  for (const Event& e : program::claudePictures(line, labels)) {
    checkEvent(e);
    OVRIN_CHECK(e.Kind == "image", "a user message gave a {} event", e.Kind);
  }
  for (const auto& p : program::mcpPictures(line)) {
    OVRIN_CHECK(!p.Data.empty() && p.Data.size() <= kMaxPicture && p.Path.empty(), "an MCP picture of {} bytes",
                p.Data.size());
  }
  // The picture decoder is a fast copy of strict standard base64.
  std::string_view b64 = line;
  if (!b64.empty() && b64.back() == '\n') b64.remove_suffix(1);
  auto pic = program::picture("image/PNG", b64);
  auto want = base::DecodeBase64(b64, base::Base64::Std);
  bool expected = want && !want->empty() && want->size() <= kMaxPicture;
  OVRIN_CHECK(pic.has_value() == expected && (!pic || pic->Data == *want), "the picture decoder {} {}",
              pic ? "accepts" : "refuses", fuzz::Show(b64));
  OVRIN_CHECK(!program::picture("image/svg+xml", b64), "an SVG was taken for a picture");

  std::string label = program::claudeLabel(line, true);
  OVRIN_CHECK(label.empty() || label == "API key", "with an API key the login is {}", fuzz::Show(label));
  std::string account = program::claudeLabel(line, false);
  OVRIN_CHECK(base::IsValidUTF8(account), "a login label that is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  std::vector<std::string_view> split = splitLines(in);
  Seen a = direct(split);
  checkRun(a);

  std::vector<std::string> lines = readLines(in);
  sameLines(lines, split);
  Seen b = direct(std::vector<std::string_view>(lines.begin(), lines.end()));
  OVRIN_CHECK(a.sessions == b.sessions && a.result.SessionID == b.result.SessionID &&
                  a.result.Result == b.result.Result && a.result.Err.has_value() == b.result.Err.has_value() &&
                  a.events.size() == b.events.size(),
              "reading through the pipe gave another run");
  for (size_t i = 0; i < a.events.size(); ++i) OVRIN_CHECK(same(a.events[i], b.events[i]), "event {} differs", i);

  // Lines far longer than the reader's chunks: the input many times over.
  if (size > 0) {
    std::string big;
    for (size_t n = 1 + (size_t(data[0]) * 613) % 200000 / size + 1; n > 0; --n) big.append(in);
    sameLines(readLines(big), splitLines(big));
  }

  for (auto line : split) otherReaders(line);
  return 0;
}
