// The ovrin-devservice program as scripts/run uses it: its address on the
// first line, a line per request, a clean end on SIGTERM or SIGINT, and the
// pairing and queue kept across a restart by the state file.
#include <csignal>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/http.h"
#include "internal/base/proc.h"
#include "testing/lines_testing.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::devservice {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

struct Program {
  std::unique_ptr<base::proc::Process> proc;
  std::optional<test::LineReader> out;  // its standard output
  std::string url;
  std::string key;  // this start's, from the pages' address

  explicit Program(const std::string& state) {
    auto p = base::proc::Process::Start(
        {.path = OVRIN_DEVSERVICE_EXE, .args = {"127.0.0.1:0", state}, .stdoutMode = base::proc::Out::Pipe});
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return;
    proc = std::move(*p);
    out.emplace(proc->StdoutFd());
    url = readLine();
    std::string pages = readLine();
    EXPECT_EQ(pages.rfind("pages: " + url + "/app/tasks?key=", 0), 0u) << pages;
    key = pages.substr(pages.find("?key=") + 5);
  }

  // The next line of standard output, waiting at most 5 seconds.
  std::string readLine() { return out->Next(5s).value_or(""); }

  base::proc::Exit end(int sig) {
    proc->SignalGroup(sig);
    auto e = proc->Wait(5s);
    EXPECT_TRUE(e) << "the program did not end on signal " << sig;
    return e.value_or(base::proc::Exit{.code = -1});
  }
};

// A request to the runner's API with its token, or to the control API with the key.
base::http::Response post(const std::string& url, const std::string& body, const std::string& token = "",
                          const std::string& key = "") {
  base::http::Request req{.method = "POST", .url = url};
  if (!token.empty())
    req.headers = {{"Accept", "application/json"},
                   {"Content-Type", "application/json"},
                   {"User-Agent", "ovrin-runner"},
                   {"Authorization", "Bearer " + token}};
  if (!key.empty()) req.headers.emplace_back("X-Ovrin-Key", key);
  if (!body.empty()) req.body = body;
  auto r = base::http::Do(base::Context::Background(), req);
  EXPECT_TRUE(r) << r.error().Text();
  return r.value_or(base::http::Response{});
}

TEST(DevServiceProgram, KeepsItsStateAcrossARestart) {
  test::TempDir dir("devservice-program-");
  std::string state = dir / "state.json";
  std::string token, firstKey;
  {
    Program first(state);
    firstKey = first.key;
    ASSERT_EQ(first.url.rfind("http://127.0.0.1:", 0), 0u) << first.url;
    auto m = post(first.url + "/_control/machines", R"({"name":"mac"})", "", first.key);
    ASSERT_EQ(m.status, 200) << m.body;
    token = json::parse(m.body)["data"]["token"];
    ASSERT_EQ(post(first.url + "/_control/tasks", R"({"prompt":"hello"})", "", first.key).status, 200);
    EXPECT_EQ(first.readLine().rfind("POST /_control/machines 200 ", 0), 0u);
    EXPECT_TRUE(first.end(SIGTERM).Ok());
  }
  Program second(state);
  EXPECT_NE(second.key, "");
  auto claim = post(second.url + "/api/v1/runner/tasks/claim", "", token);
  ASSERT_EQ(claim.status, 200) << claim.body;
  EXPECT_EQ(json::parse(claim.body)["data"]["prompt"], "hello");
  EXPECT_EQ(second.readLine().rfind("POST /api/v1/runner/tasks/claim 200 ", 0), 0u);
  // A fresh key at each start: the first one's opens nothing now.
  EXPECT_EQ(post(second.url + "/_control/tasks", R"({"prompt":"again"})", "", firstKey).status, 403);
  EXPECT_TRUE(second.end(SIGINT).Ok());
  ASSERT_TRUE(base::fs::RemoveAll(dir.path));
}

}  // namespace
}  // namespace ovrin::devservice
