// A terminal host that floods: 1 GiB of output in frames of 4 MiB, sent
// with no regard for the runner's acknowledgements (tools/termhost's
// debug.flood), to a browser that reads slowly (it stops for 300 ms after every 128 MiB). The runner's side
// (the relay host and its terminal client) runs in a process of its own, this
// program started again as "runner HOME"; the development service, its relay,
// the terminal host and the browser are in this one.
//   figure: the runner's peak resident memory while the whole flood passed;
//     the anchor is its resident memory once the terminal was open, before
//     the flood. Goal: under 64 MiB, with every byte at the browser, in order.
//   OVRIN_BENCH_MIB sets the flood's size (default 1024).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/terminal/relay_home.h"
#include "internal/base/cleanup.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "internal/mc/mc.h"
#include "internal/terminal/browser_peer_testing.h"
#include "internal/terminal/terminal.h"
#include "tools/devservice/devservice.h"
#include "tools/devservice/relay.h"

using namespace ovrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_terminal_flood: %s\n", why.c_str());
  return 1;
}

// A process's resident memory now and at its peak, in KiB, from /proc.
std::pair<long, long> resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long now = 0, peak = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) now = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  }
  return {now, peak};
}

// One call to the terminal server's debug methods over its socket.
bool debugCall(const std::string& socket, const std::string& method, const json& params) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  std::string out = std::string(R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true}})") + "\n";
  std::string call = json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump();
  char h[9] = {0};
  for (int i = 0; i < 4; ++i) h[5 + i] = char((call.size() >> (8 * i)) & 0xFF);
  out += std::string(h, 9) + call;
  bool ok = base::proc::WriteAll(fd, out);
  char buf[4096];
  std::string in;
  while (ok && in.find("\"result\"") == std::string::npos && in.find("\"error\"") == std::string::npos) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    in.append(buf, size_t(r));
  }
  ::close(fd);
  return in.find("\"result\"") != std::string::npos;
}

// The runner's side: the relay host for the configuration in home, until
// its standard input ends.
int runner(const std::string& home) {
  base::SetLogSink([](std::string_view) {});
  auto store = config::Store::OpenAt(home);
  if (!store) return fail(store.error().Text());
  auto cfg = store->Load();
  if (!cfg) return fail(cfg.error().Text());
  auto host = terminal::NewHost(
      *store, [&](auto&&...) -> base::Result<std::string> { return home; }, nullptr);
  if (!host) return fail(host.error().Text());
  if (auto r = api::Client(cfg->Server, cfg->Token)
                   .Describe(base::Context::Background(), api::Machine{.Platform = "linux/amd64",
                                                                       .Version = "1",
                                                                       .TerminalKey = (*host)->Key(*cfg),
                                                                       .Kinds = {"code"}});
      !r)
    return fail(r.error().Text());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, ctx = ctx] { (*host)->Run(ctx); });
  std::printf("described\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  cancel();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "runner") return runner(argv[2]);
  base::SetLogSink([](std::string_view) {});
  uint64_t mib = std::getenv("OVRIN_BENCH_MIB") ? uint64_t(std::atoi(std::getenv("OVRIN_BENCH_MIB"))) : 1024;
  uint64_t total = mib << 20;
  auto relayHome = bench::RelayHome::Make("bench-flood-", "#!/bin/sh\nexec sleep 600\n");
  if (!relayHome) return fail(relayHome.error().Text());
  const std::string& home = (*relayHome)->home;
  devservice::Service& svc = (*relayHome)->svc;
  const std::string& token = (*relayHome)->token;

  auto self = base::proc::ExecutablePath();
  if (!self) return fail(self.error().Text());
  base::proc::Spec spec{.path = *self, .args = {"runner", home}};
  spec.stdinMode = base::proc::In::Pipe;
  spec.stdoutMode = base::proc::Out::Pipe;
  spec.stderrMode = base::proc::Out::Tail;
  auto child = base::proc::Process::Start(spec);
  if (!child) return fail(child.error().Text());
  auto& rp = **child;
  base::Cleanup end([&rp] {
    rp.CloseStdin();
    if (!rp.Wait(10s)) rp.Stop(2s);
  });
  char line[16] = {0};
  if (base::proc::ReadFd(rp.StdoutFd(), line, sizeof line - 1, base::Signal()) <= 0) {
    return fail("the runner did not start: " + rp.Stderr());
  }
  if (!svc.Terminals().WaitMachine(token, 10s)) return fail("the runner did not connect to the relay");

  terminal::testing::BrowserPeer b;
  auto opened = svc.Terminals().Open(
      token, svc.Enqueue(token, api::Task{.ThreadID = 1, .Prompt = "bench", .SessionID = "s1"}), b.ViewerKey());
  if (!opened) return fail(opened.error().Text());
  if (auto r = b.Connect(opened->browser, opened->machineKey); !r) return fail(r.error().Text());
  if (auto r = b.Say({{"type", "hello"}, {"cols", 80}, {"rows", 24}}); !r) return fail(r.error().Text());
  if (!b.Until("ready")) return fail("no ready");
  std::this_thread::sleep_for(200ms);
  long idle = resident(rp.Pid()).first;

  json flood = {{"terminal", "thread-1"}, {"bytes", total}, {"frame", 4 << 20}};
  if (!debugCall(home + "/terminal.sock", "debug.flood", flood)) {
    return fail("the terminal host did not take the flood");
  }
  auto start = Clock::now();
  uint64_t got = 0, nextPause = 128u << 20;
  bool inOrder = true;
  while (got < total) {
    auto r = b.Read(30s);
    if (!r) return fail(fmt::format("the output stopped after {} bytes: {}", got, r.error().Text()));
    if (r->kind != 0) continue;
    for (char c : r->payload) {
      inOrder = inOrder && c == char(((got / 8) >> (8 * (got % 8))) & 0xFF);
      ++got;
    }
    if (got >= nextPause) {
      std::this_thread::sleep_for(300ms);  // the slow browser: the host meanwhile writes on
      nextPause += 128u << 20;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long peak = resident(rp.Pid()).second;
  b.Close();
  bool within = peak < 64 * 1024;
  std::printf("%s\n", fmt::format("bench_terminal_flood: {} MiB from a host that ignores acknowledgements to a browser "
                                  "that pauses every 128 MiB, in {:.1f} s: runner peak resident {:.1f} MiB against "
                                  "{:.1f} MiB with the terminal open (ratio {:.2f}; goal under 64 MiB: {}); {}",
                                  mib, seconds, double(peak) / 1024, double(idle) / 1024, double(peak) / double(idle),
                                  within ? "met" : "missed", inOrder ? "every byte in order" : "BYTES OUT OF ORDER")
                          .c_str());
  return within && inOrder ? 0 : 1;
}
