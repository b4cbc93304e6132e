// How fast `ovrin-runner approve-mcp` answers Claude Code: from process start
// to the answer of "initialize" and the exit at the end of its input. The
// anchor does the same work: a minimal MCP responder in Python (read the
// line, decode it, write the answer), started with the real interpreter
// rather than a version manager's shim. The rounds alternate; the figure is
// the median and spread of each and their ratio (goal: at most 0.5x).
//
//   bench_approve_startup [rounds]      (OVRIN_RUNNER_EXE overrides the program)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "testing/child_testing.h"
#include "testing/env_testing.h"
#include "testing/lines_testing.h"
#include "testing/temp_dir_testing.h"

using namespace ovrin;
using namespace ovrin::bench;

namespace {

constexpr const char* kResponder = R"(import json, sys
for line in sys.stdin:
    req = json.loads(line)
    if req.get("method") == "initialize":
        answer = {"jsonrpc": "2.0", "id": req["id"], "result": {
            "protocolVersion": req["params"]["protocolVersion"], "capabilities": {"tools": {}},
            "serverInfo": {"name": "approve", "version": "1"}}}
        sys.stdout.write(json.dumps(answer, separators=(",", ":")) + "\n")
        sys.stdout.flush()
)";

const std::string kRequest =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
    "\n";

// One start up to the answer and the exit, in milliseconds; nothing on failure.
std::optional<double> answerOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto t0 = Clock::now();
  auto c = test::SpawnPiped(argv, env);
  if (!c) return std::nullopt;
  bool ok = base::proc::WriteAll(c->in, kRequest);
  auto line = ok ? test::LineReader(c->out).Next() : std::nullopt;
  ok = line && line->find("\"protocolVersion\":\"2025-06-18\"") != std::string::npos;
  ::close(c->in);
  ok = test::WaitOk(c->pid) && ok;
  double took = ms(Clock::now() - t0);
  ::close(c->out);
  if (!ok) return std::nullopt;
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe = base::proc::Getenv("OVRIN_RUNNER_EXE");
  if (exe.empty()) exe = OVRIN_RUNNER_EXE;
  int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
  auto python = realPython();
  if (!python) return std::printf("bench_approve_startup: FAILED (no python3)\n"), 1;
  test::TempDir dir("bench-approve-");
  std::string responder = dir.path + "/responder.py";
  (void)base::fs::WriteFile(responder, kResponder);
  // The role does not reach the service to answer "initialize"; a closed
  // port makes sure of it.
  auto env = test::EnvironWith({"OVRIN_SERVER=http://127.0.0.1:9", "OVRIN_TASK_TOKEN=bench", "OVRIN_RUNNER_HOME",
                                "OVRIN_UI_PROBE", "OVRIN_TIMINGS"});
  const std::vector<std::string> ours = {exe, "approve-mcp"};
  const std::vector<std::string> theirs = {*python, responder};

  std::vector<double> ourMs, pyMs;
  // One warm-up of each, so that both start from a warm page cache.
  for (int i = 0; i < rounds + 1; ++i) {
    auto a = answerOnce(ours, env);
    auto b = answerOnce(theirs, env);
    if (!a || !b) {
      std::printf("bench_approve_startup: FAILED in round %d (%s)\n", i, !a ? exe.c_str() : python->c_str());
      return 1;
    }
    if (i > 0) ourMs.push_back(*a), pyMs.push_back(*b);
  }
  Summary o(ourMs), p(pyMs);
  std::printf(
      "bench_approve_startup: approve-mcp start to initialize answer %s, minimal Python responder (%s) %s: "
      "ratio %.2fx (goal <= 0.5x)\n",
      o.Text("ms").c_str(), python->c_str(), p.Text("ms").c_str(), o.median / p.median);
  return 0;
}
