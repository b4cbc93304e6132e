// The permission bridge's MCP server as Claude Code talks to it: the input is
// its standard input, one JSON-RPC message a line. Serve runs on it with a
// client whose service can never be reached, so no tool call may ever be
// allowed; every answer must be one JSON object line echoing the id of a
// request exactly, one answer for each request that has an id and a method.
// The raw member reader is checked against nlohmann on every line, and the
// question key's form on each call's arguments.
#include <sys/mman.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz/support.h"
#include "internal/approve/approve.h"
#include "internal/approve/raw_json.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

namespace {

using namespace ovrin;
using nlohmann::json;

// A port on 127.0.0.1 that refuses connections: bound, never listening, and
// kept for the life of the process so that nothing else takes it.
std::string deadService() {
  static const std::string url = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    OVRIN_CHECK(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0,
                "no port for the service");
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }();
  return url;
}

// rawObject against nlohmann; returns the members when the line is an object.
std::optional<approve::RawMembers> members(std::string_view line) {
  auto m = approve::rawObject(line);
  json j = json::parse(line, nullptr, false);
  // nlohmann stops at a zero byte; the members still come from what it read.
  bool object = !j.is_discarded() && j.is_object();
  OVRIN_CHECK(m.has_value() == object, "rawObject {} {}", m ? "reads" : "refuses", fuzz::Show(line));
  if (!m) return m;
  std::map<std::string, std::string_view> last;
  for (const auto& [key, raw] : *m) {
    json v = json::parse(raw, nullptr, false);
    OVRIN_CHECK(!v.is_discarded(), "the raw value {} of {} is no JSON", fuzz::Show(raw), fuzz::Show(key));
    last[key] = raw;
  }
  OVRIN_CHECK(last.size() == j.size(), "{} keys read, nlohmann has {}", last.size(), j.size());
  for (const auto& [key, raw] : last) {
    auto it = j.find(key);
    OVRIN_CHECK(it != j.end() && json::parse(raw) == *it, "the member {} differs", fuzz::Show(key));
    OVRIN_CHECK(approve::rawMember(*m, key) == raw, "rawMember does not give the last {}", fuzz::Show(key));
    auto text = approve::textMember(*m, key);
    if (it->is_string()) {
      OVRIN_CHECK(text && *text == it->get<std::string>(), "textMember of {}", fuzz::Show(key));
    } else {
      OVRIN_CHECK(text.has_value() == it->is_null(), "textMember of a {}", it->type_name());
    }
  }
  return m;
}

void questionKey(std::string_view id, std::string_view tool, std::string_view input) {
  std::string key = approve::QuestionKey(id, tool, input);
  OVRIN_CHECK(key == approve::QuestionKey(id, tool, input), "the key is not stable");
  OVRIN_CHECK(base::IsValidUTF8(key), "the key is not UTF-8: {}", fuzz::Show(key));
  OVRIN_CHECK(key.size() >= 33 && key[key.size() - 33] == ':', "the key {} has no digest", fuzz::Show(key));
  for (char c : key.substr(key.size() - 32)) {
    OVRIN_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "the digest of {} is not hex", fuzz::Show(key));
  }
  std::string_view prefix = std::string_view(key).substr(0, key.size() - 33);
  OVRIN_CHECK(prefix == base::ValidUTF8(id.substr(0, 60)), "the key's prefix {} for the id {}", fuzz::Show(prefix),
              fuzz::Show(id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);

  // What the server should answer: one line per request with an id.
  std::multiset<std::string> ids;
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? in.size() + 1 : nl + 1;
    auto m = members(line);
    if (!m) continue;
    std::string_view id = approve::rawMember(*m, "id");
    auto method = approve::textMember(*m, "method");
    if (!id.empty() && method) ids.emplace(id);
    if (method && *method == "tools/call") {
      if (auto params = approve::rawObject(approve::rawMember(*m, "params"))) {
        if (auto args = approve::rawObject(approve::rawMember(*params, "arguments"))) {
          questionKey(approve::textMember(*args, "tool_use_id").value_or(""),
                      approve::textMember(*args, "tool_name").value_or(""), approve::rawMember(*args, "input"));
        }
      }
    }
  }

  int input = ::memfd_create("requests", MFD_CLOEXEC);
  OVRIN_CHECK(input >= 0 && base::proc::WriteAll(input, in) && ::lseek(input, 0, SEEK_SET) == 0, "no input file");
  int out[2];
  OVRIN_CHECK(::pipe2(out, O_CLOEXEC) == 0, "no pipe");
  std::string answers;
  std::jthread reader([&, fd = out[0]] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
      if (n <= 0) break;
      answers.append(buf, size_t(n));
    }
  });
  api::Client client(deadService(), "task-token");
  client.timeout = std::chrono::seconds(5);
  auto served = approve::Serve(base::Context::Background(), client, input, out[1], std::chrono::milliseconds(1));
  ::close(out[1]);
  reader.join();
  ::close(out[0]);
  ::close(input);
  OVRIN_CHECK(served, "Serve failed: {}", served ? "" : served.error().Text());

  size_t count = 0;
  for (size_t start = 0; start < answers.size(); ++count) {
    size_t nl = answers.find('\n', start);
    OVRIN_CHECK(nl != std::string::npos, "an answer without its line feed");
    std::string_view line = std::string_view(answers).substr(start, nl - start);
    start = nl + 1;
    auto m = approve::rawObject(line);
    OVRIN_CHECK(m, "the answer {} is no JSON object", fuzz::Show(line));
    OVRIN_CHECK(approve::rawMember(*m, "jsonrpc") == "\"2.0\"", "an answer without \"jsonrpc\"");
    std::string id(approve::rawMember(*m, "id"));
    auto it = ids.find(id);
    OVRIN_CHECK(it != ids.end(), "an answer to the id {} nobody asked with", fuzz::Show(id));
    ids.erase(it);
    bool result = !approve::rawMember(*m, "result").empty(), error = !approve::rawMember(*m, "error").empty();
    OVRIN_CHECK(result != error, "an answer with {} result and error", result ? "both" : "neither");
    // Without the service no tool call is ever allowed.
    json answer = json::parse(line);
    if (auto content = answer["result"].find("content"); content != answer["result"].end()) {
      json decision = json::parse((*content)[0]["text"].get<std::string>(), nullptr, false);
      OVRIN_CHECK(decision.is_object() && decision["behavior"] == "deny", "a tool call was answered {}",
                  fuzz::Show(line));
    }
  }
  OVRIN_CHECK(ids.empty(), "{} requests were not answered", ids.size());
  return 0;
}
