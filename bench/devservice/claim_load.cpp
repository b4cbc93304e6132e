// Load on the development service: 8 client threads claim (answered 204)
// over keep-alive connections on loopback for a bounded time. Prints the
// requests per second, the errors (there must be none) and the ratio against
// the goal of 5,000 requests per second. OVRIN_BENCH_SECONDS changes the time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/http.h"
#include "tools/devservice/devservice.h"

using namespace ovrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 8;
constexpr double kGoal = 5000;

double seconds() {
  const char* s = std::getenv("OVRIN_BENCH_SECONDS");
  double v = s ? std::atof(s) : 0;
  return v > 0 ? v : 3;
}

}  // namespace

int main() {
  devservice::Service svc;
  if (auto r = svc.Start(); !r) {
    std::fprintf(stderr, "bench_devservice: %s\n", r.error().Text().c_str());
    return 1;
  }
  std::string token = svc.AddMachine("bench");
  base::http::Request req;
  req.method = "POST";
  req.url = svc.URL() + "/api/v1/runner/tasks/claim";
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"User-Agent", "ovrin-runner"},
                 {"Authorization", "Bearer " + token}};
  req.timeout = std::chrono::seconds(5);

  std::atomic<bool> stop{false};
  std::atomic<long> ok{0}, errors{0};
  auto client = [&] {
    auto ctx = base::Context::Background();
    while (!stop.load(std::memory_order_relaxed)) {
      auto r = base::http::Do(ctx, req);
      if (r && r->status == 204) {
        ok.fetch_add(1, std::memory_order_relaxed);
      } else {
        errors.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  auto limit = std::chrono::duration<double>(seconds());
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back(client);
    std::this_thread::sleep_for(limit);
    stop = true;
  }
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  svc.Stop();
  double rate = double(ok.load()) / took;
  long bad = errors.load() + long(svc.Violations().size());
  std::printf("%s\n", fmt::format("bench_devservice: {} clients claiming on loopback: {:.0f} requests/s, {} errors; "
                                  "{:.2f}x the goal of {:.0f} requests/s",
                                  kClients, rate, bad, rate / kGoal, kGoal)
                          .c_str());
  return bad == 0 ? 0 : 1;
}
