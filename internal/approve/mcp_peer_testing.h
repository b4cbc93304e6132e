// The Claude Code side of the MCP conversation, for the bridge's tests: it
// writes request lines to the server's input and reads answer lines from its
// output, each wait bounded. Also the table of plain protocol exchanges that
// both the in-process and the child-process tests run.
#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/proc.h"
#include "testing/lines_testing.h"

namespace ovrin::approve::testing {

using namespace std::chrono_literals;

class McpPeer {
 public:
  // to: the server's input (closed by Close or the destructor); from: its
  // output (not owned).
  McpPeer(int to, int from) : to_(to), from_(from) {}
  ~McpPeer() { Close(); }

  void Send(std::string_view line) const { Write(std::string(line) + "\n"); }
  // Writes bytes as they are (a last line without its line feed).
  void Write(std::string_view bytes) const { ASSERT_TRUE(base::proc::WriteAll(to_, bytes)) << bytes.substr(0, 200); }
  // Ends the server's input.
  void Close() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // The next answer line (without its line feed), or nothing when none comes
  // within timeout or the output ends.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 10s) { return from_.Next(timeout); }
  // The text of the single content block of a tools/call answer, after
  // checking the answer's frame and that its id is exactly `id`.
  std::string Decision(const std::string& line, std::string_view id) {
    EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"content":[)", 0), 0u) << line;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j["result"]["content"].is_array() || j["result"]["content"].size() != 1) {
      ADD_FAILURE() << "not a tool answer: " << line;
      return "";
    }
    EXPECT_EQ(j["result"]["content"][0]["type"], "text");
    return j["result"]["content"][0].value("text", "");
  }

 private:
  int to_;
  test::LineReader from_;
};

// The deny decision as the bridge writes it for a message.
inline std::string DenyText(std::string_view message) {
  return nlohmann::ordered_json{{"behavior", "deny"}, {"message", message}}.dump();
}

struct Exchange {
  std::string request;
  std::string answer;  // "" when no answer may come
};

// Requests answered on the reading thread, so their answers come in order.
inline std::vector<Exchange> ProtocolExchanges() {
  const std::string server = R"("capabilities":{"tools":{}},"serverInfo":{"name":"ovrin-runner","version":"1"})";
  return {
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2"}}})",
       R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18",)" + server + "}}"},
      {R"({"jsonrpc":"2.0","id":"init","method":"initialize"})",
       R"({"jsonrpc":"2.0","id":"init","result":{"protocolVersion":"",)" + server + "}}"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"approve","description":"Used by Claude Code itself to ask the user for permission. Do not call it.","inputSchema":{"type":"object","properties":{"tool_name":{"type":"string"},"input":{"type":"object"},"tool_use_id":{"type":"string"}},"required":["tool_name","input"]}}]}})"},
      // The id comes back byte for byte, whatever its form.
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"1","method":"ping"})", R"({"jsonrpc":"2.0","id":"1","result":{}})"},
      {R"({"id" : 1e3 , "method":"ping"})", R"({"jsonrpc":"2.0","id":1e3,"result":{}})"},
      {R"({"id":"\u0031\"}","method":"ping"})", R"({"jsonrpc":"2.0","id":"\u0031\"}","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
       "\r",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"},
      // Lines that are no message get no answer.
      {"", ""},
      {"not json", ""},
      {R"([{"id":4,"method":"ping"}])", ""},
      {R"({"id":6,"method":7})", ""},
      // A request that cannot be read but shows its id is still answered.
      {R"({"id":5,"method":"ping"} trailing)",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32700,"message":"Parse error"}})"},
  };
}

// Sends every exchange, then a closing ping, and checks that exactly the
// expected answers came, in order.
inline void RunExchanges(McpPeer& peer) {
  std::vector<std::string> want, got;
  for (auto& e : ProtocolExchanges()) {
    peer.Send(e.request);
    if (!e.answer.empty()) want.push_back(e.answer);
  }
  peer.Send(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  want.push_back(R"({"jsonrpc":"2.0","id":"last","result":{}})");
  while (got.size() < want.size()) {
    auto line = peer.Next();
    if (!line) break;
    got.push_back(*line);
  }
  EXPECT_EQ(got, want);
}

}  // namespace ovrin::approve::testing
