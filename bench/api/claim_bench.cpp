// Sequential claims answered 204 by the development service on loopback:
// requests per second of our client against curl making the same requests
// over one reused connection, measured in the same run (best of a few
// interleaved rounds each).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "internal/api/api.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "testing/temp_dir_testing.h"
#include "tools/devservice/devservice.h"

using namespace ovrin;
using Clock = std::chrono::steady_clock;

namespace {

int requests() {
  const char* n = std::getenv("OVRIN_BENCH_CLAIMS");
  int v = n ? std::atoi(n) : 0;
  return v > 0 ? v : 2000;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_api_claim: %s\n", why.c_str());
  std::exit(1);
}

double ours(const api::Client& c, int n) {
  auto ctx = base::Context::Background();
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    auto r = c.Claim(ctx);
    if (!r) die("claim: " + r.error().Text());
    if (r->has_value()) die("claim: a task was handed out");
  }
  return n / seconds(Clock::now() - t0);
}

double curl(const std::string& config, int n) {
  auto t0 = Clock::now();
  auto out = base::proc::Run(base::Context::Background(),
                             {.path = "curl", .args = {"--config", config}, .stderrMode = base::proc::Out::Capture},
                             std::chrono::minutes(2));
  if (!out) die("curl: " + out.error().Text());
  if (!out->exit.Ok()) die("curl: " + out->exit.Text() + ": " + out->err);
  return n / seconds(Clock::now() - t0);
}

}  // namespace

int main() {
  int n = requests();
  devservice::Service svc;
  if (auto r = svc.Start(); !r) die("devservice: " + r.error().Text());
  std::string token = svc.AddMachine("bench");
  api::Client client(svc.URL(), token);

  test::TempDir dir("bench-api-");
  std::string url = svc.URL() + "/api/v1/runner/tasks/claim";
  // The same request as ours: POST with an empty body and the same headers.
  std::string config =
      "silent\nshow-error\ndata = \"\"\n"
      "header = \"Accept: application/json\"\n"
      "header = \"Content-Type: application/json\"\n"
      "header = \"User-Agent: ovrin-runner\"\n"
      "header = \"Authorization: Bearer " +
      token + "\"\n";
  std::string urls;
  for (int i = 0; i < n; i++) urls += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
  std::string path = dir / "claims.curl";
  if (auto w = base::fs::WriteFile(path, config + urls); !w) die(w.error().Text());

  ours(client, 50);  // warm up both sides
  curl(path, n);
  double bestOurs = 0, bestCurl = 0;
  for (int round = 0; round < 3; round++) {
    bestOurs = std::max(bestOurs, ours(client, n));
    bestCurl = std::max(bestCurl, curl(path, n));
  }
  size_t refused = 0;
  for (auto& r : svc.Requests()) refused += r.status != 204;
  if (refused) die(fmt::format("{} requests were not answered 204", refused));
  if (!svc.Violations().empty()) die("devservice violation: " + svc.Violations().front());

  std::printf("api claim: ours %.0f req/s, curl %.0f req/s (%d sequential claims, one connection), ratio %.2fx\n",
              bestOurs, bestCurl, n, bestOurs / bestCurl);
  return 0;
}
