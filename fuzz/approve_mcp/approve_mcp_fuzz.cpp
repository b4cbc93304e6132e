// The permission bridge's MCP server as Claude Code talks to it: the input is
// its standard input, one JSON-RPC message a line. Serve runs on it with a
// client whose service can never be reached, so no tool call may ever be
// allowed; every answer must be one JSON object line echoing the id of a
// request exactly, one answer for each request that has an id and a method
// (read tolerantly), and at most one for a line that cannot be read. The raw
// reader is checked against nlohmann on every line nlohmann reads, and the
// question key's form on each call's arguments.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz/support.h"
#include "internal/approve/approve.h"
#include "internal/base/json.h"
#include "internal/base/platform.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

namespace {

using namespace ovrin;
using nlohmann::json;
namespace rj = base::json;

// A port on 127.0.0.1 that refuses connections: bound, never listening, and
// kept for the life of the process so that nothing else takes it.
std::string deadService() {
  static const std::string url = [] {
    int fd = base::platform::Socket(AF_INET);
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

// The raw reader against nlohmann on a line both read; the line's value
// (read tolerantly) when it is an object.
std::optional<rj::Value> message(std::string_view line, std::string& storage) {
  rj::Value v;
  bool ours = rj::ParseTolerant(line, storage, v);
  json j = json::parse(line, nullptr, false);
  // nlohmann stops at a zero byte and skips a byte order mark: such lines
  // are not compared.
  bool comparable = !j.is_discarded() && line.find('\0') == std::string_view::npos && !line.starts_with("\xEF\xBB\xBF");
  if (comparable) OVRIN_CHECK(ours, "the reader refuses {}, which nlohmann reads", fuzz::Show(line));
  if (!ours || v.kind() != rj::Kind::Object) return std::nullopt;
  if (!comparable || !j.is_object() || !storage.empty()) return v;
  std::map<std::string, std::string_view> last;
  rj::Members(v, [&](std::string_view key, rj::Value m) {
    json mv = json::parse(m.Raw(), nullptr, false);
    OVRIN_CHECK(!mv.is_discarded(), "the raw value {} of {} is no JSON", fuzz::Show(m.Raw()), fuzz::Show(key));
    last[std::string(key)] = m.Raw();
    return true;
  });
  OVRIN_CHECK(last.size() == j.size(), "{} keys read, nlohmann has {}", last.size(), j.size());
  for (const auto& [key, raw] : last) {
    auto it = j.find(key);
    OVRIN_CHECK(it != j.end() && json::parse(raw) == *it, "the member {} differs", fuzz::Show(key));
    OVRIN_CHECK(rj::Find(v, key).Raw() == raw, "Find does not give the last {}", fuzz::Show(key));
    std::string text;
    bool isText = rj::String(rj::Find(v, key), text);
    if (it->is_string()) {
      OVRIN_CHECK(isText && text == it->get<std::string>(), "String of {}", fuzz::Show(key));
    } else {
      OVRIN_CHECK(isText == it->is_null(), "String of a {}", it->type_name());
    }
  }
  return v;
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

  // What the server should answer: one line per request with an id; a line
  // that cannot be read may be answered once.
  std::multiset<std::string> ids, maybe;
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? in.size() + 1 : nl + 1;
    std::string storage;
    auto m = message(line, storage);
    if (!m) {
      // Whatever the server takes for the id of this line is written in it:
      // a string or a number of at most 256 bytes, as the server keeps.
      for (size_t i = 0; i < line.size(); ++i) {
        char first = line[i];
        if (first != '"' && first != '-' && (first < '0' || first > '9')) continue;
        for (size_t n = 1; n <= 256 && i + n <= line.size(); ++n) {
          std::string_view cand = line.substr(i, n);
          if (rj::Valid(cand)) maybe.emplace(cand);
        }
      }
      continue;
    }
    std::string_view id = rj::Find(*m, "id").Raw();
    std::string method;
    bool isText = rj::String(rj::Find(*m, "method"), method);
    if (!id.empty() && isText) ids.emplace(id);
    if (isText && method == "tools/call") {
      rj::Value args = rj::Find(rj::Find(*m, "params"), "arguments");
      if (args.kind() == rj::Kind::Object) {
        std::string use, tool;
        if (rj::String(rj::Find(args, "tool_use_id"), use) && rj::String(rj::Find(args, "tool_name"), tool)) {
          questionKey(use, tool, rj::Find(args, "input").Raw());
        }
      }
    }
  }

  int input = ::memfd_create("requests", MFD_CLOEXEC);
  OVRIN_CHECK(input >= 0 && base::proc::WriteAll(input, in) && ::lseek(input, 0, SEEK_SET) == 0, "no input file");
  int out[2];
  OVRIN_CHECK(base::platform::Pipe(out), "no pipe");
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
    rj::Value m;
    OVRIN_CHECK(rj::Parse(line, m) && m.kind() == rj::Kind::Object, "the answer {} is no JSON object",
                fuzz::Show(line));
    OVRIN_CHECK(rj::Find(m, "jsonrpc").Raw() == "\"2.0\"", "an answer without \"jsonrpc\"");
    std::string id(rj::Find(m, "id").Raw());
    if (auto it = ids.find(id); it != ids.end()) {
      ids.erase(it);
    } else {
      auto later = maybe.find(id);
      OVRIN_CHECK(later != maybe.end(), "an answer to the id {} nobody asked with", fuzz::Show(id));
      maybe.erase(later);
    }
    bool result = !rj::Find(m, "result").Missing(), error = !rj::Find(m, "error").Missing();
    OVRIN_CHECK(result != error, "an answer with {} result and error", result ? "both" : "neither");
    // Without the service no tool call is ever allowed.
    rj::Value content = rj::Find(rj::Find(m, "result"), "content");
    if (!content.Missing()) {
      rj::Value block;
      rj::Elements(content, [&](rj::Value b) {
        block = b;
        return false;
      });
      json decision = json::parse(rj::Decode(rj::Find(block, "text")), nullptr, false);
      OVRIN_CHECK(decision.is_object() && decision["behavior"] == "deny", "a tool call was answered {}",
                  fuzz::Show(line));
    }
  }
  OVRIN_CHECK(ids.empty(), "{} requests were not answered", ids.size());
  return 0;
}
