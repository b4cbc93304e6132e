// The terminal relay end to end on loopback: the runner's host, the
// development service's relay, the test terminal host (morva-core beside
// this program) running real terminals, and a browser peer.
//   output: a shell on a pseudo-terminal writes OVRIN_BENCH_MIB MiB (default
//     64) that the browser reads, sealed, framed and acknowledged on the way.
//     The anchor is the same shell on a bare pseudo-terminal of this
//     process's own, read straight from it. The two take turns, round after
//     round (OVRIN_BENCH_ROUNDS, default 15); the figure is each one's median
//     with its spread, and the median of the rounds' ratios. Goal: 0.9x.
//   keystroke round trip: one key from the browser to the terminal and its
//     echo back, 500 times; the median against the goal of 1 ms.
//   beside them, with no goal: the relay's output from a shell on a socket
//     pair, which shows what the way from the terminal host to the browser
//     carries beyond what a terminal can.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/terminal/relay_home.h"
#include "internal/base/cleanup.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/terminal/browser_peer_testing.h"
#include "internal/terminal/terminal.h"
#include "tools/devservice/devservice.h"
#include "tools/devservice/relay.h"
#include "tools/termhost/pty.h"

using namespace ovrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_terminal: %s\n", why.c_str());
  return 1;
}

// This process's processor time so far, user and system.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The command of a round: mib MiB of output from writer, then a marker
// that the shell makes up only once the output is through.
std::string roundCommand(const std::string& writer) { return writer + "; echo; echo end-$((2+3))\n"; }

// Counts the bytes of output until the marker of roundCommand; false when
// it is not there yet. tail keeps the last bytes seen across pieces.
bool sawEnd(std::string_view piece, std::string& tail) {
  tail.append(piece.substr(piece.size() - std::min<size_t>(piece.size(), 16)));
  if (tail.size() > 32) tail.erase(0, tail.size() - 32);
  return tail.find("end-5") != std::string::npos;
}

struct Round {
  double rate = 0;  // bytes a second
  double cpu = 0;   // this process's processor time per MiB, in ms
};

// A round through the relay: the browser has the shell run writer and reads
// every byte it writes.
base::Result<Round> relayed(terminal::testing::BrowserPeer& b, size_t bytes, const std::string& writer) {
  auto start = Clock::now();
  double cpu0 = cpuSeconds();
  if (auto r = b.Type(roundCommand(writer)); !r) return base::Fail(r.error());
  size_t got = 0;
  std::string tail;
  for (;;) {
    auto r = b.Read(30s);
    if (!r) return base::Fail("the output stopped: " + r.error().Text());
    if (r->kind != 0) continue;
    got += r->payload.size();
    if (sawEnd(r->payload, tail)) break;
  }
  if (got < bytes) return base::Fail(fmt::format("{} bytes of {} arrived", got, bytes));
  return Round{double(got) / seconds(Clock::now() - start), (cpuSeconds() - cpu0) * 1000 / (double(got) / (1 << 20))};
}

// The anchor: a shell on a pseudo-terminal of our own, its output read
// straight from it as fast as it comes.
class BarePty {
 public:
  // Hangs the terminal up, as closing it would, and kills what is left of
  // its group after a grace.
  ~BarePty() {
    if (p_.pid > 0) {
      ::kill(-p_.pid, SIGHUP);
      auto until = Clock::now() + 2s;
      while (::waitpid(p_.pid, nullptr, WNOHANG) == 0 && Clock::now() < until) ::usleep(10000);
      ::kill(-p_.pid, SIGKILL);
      ::waitpid(p_.pid, nullptr, WNOHANG);
    }
    if (p_.fd >= 0) ::close(p_.fd);
  }

  base::Result<void> Start(const std::string& dir) {
    p_ = termhost::OpenPty({"/bin/sh"}, dir, {"TERM=xterm-256color"}, 200, 50);
    if (p_.pid < 0) return base::Fail(fmt::format("no pseudo-terminal: {}", std::strerror(errno)));
    if (auto r = write("stty raw -echo; echo go-$((1+1))\n"); !r) return r;
    std::string seen;
    return until([&](std::string_view piece) {
      seen += piece;
      return seen.find("go-2") != std::string::npos;
    });
  }

  base::Result<Round> Run(size_t bytes, const std::string& writer) {
    auto start = Clock::now();
    if (auto r = write(roundCommand(writer)); !r) return base::Fail(r.error());
    size_t got = 0;
    std::string tail;
    if (auto r = until([&](std::string_view piece) {
          got += piece.size();
          return sawEnd(piece, tail);
        });
        !r)
      return base::Fail(r.error());
    if (got < bytes) return base::Fail(fmt::format("{} bytes of {} came", got, bytes));
    return Round{double(got) / seconds(Clock::now() - start), 0};
  }

 private:
  base::Result<void> write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(p_.fd, s.data(), s.size());
      if (n < 0 && errno == EAGAIN) {
        pollfd pfd{p_.fd, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail("the bare terminal took no input");
      s.remove_prefix(size_t(n));
    }
    return base::Ok();
  }

  // Reads until done says so, with the terminal host's read size.
  base::Result<void> until(const std::function<bool(std::string_view)>& done) {
    for (;;) {
      ssize_t n = ::read(p_.fd, buf_.data(), buf_.size());
      if (n > 0) {
        if (done(std::string_view(buf_.data(), size_t(n)))) return base::Ok();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd pfd{p_.fd, POLLIN, 0};
        if (::poll(&pfd, 1, 30000) == 0) return base::Fail("the bare terminal's output stopped");
        continue;
      }
      return base::Fail("the bare terminal ended");
    }
  }

  termhost::Pty p_;
  std::string buf_ = std::string(256 * 1024, '\0');
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "median (lowest-highest)" of figures, each scaled.
std::string spread(const std::vector<double>& v, double scale, const char* fmtOne) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{} ({}-{})", fmt::format(fmt::runtime(fmtOne), median(v) / scale),
                     fmt::format(fmt::runtime(fmtOne), *lo / scale), fmt::format(fmt::runtime(fmtOne), *hi / scale));
}

size_t envSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? size_t(std::atoi(v)) : fallback;
}

}  // namespace

int main() {
  base::SetLogSink([](std::string_view) {});
  size_t mib = envSize("OVRIN_BENCH_MIB", 64), rounds = envSize("OVRIN_BENCH_ROUNDS", 15);
  auto relayHome = bench::RelayHome::Make("bench-terminal-", "#!/bin/sh\nexec /bin/sh\n");
  if (!relayHome) return fail(relayHome.error().Text());
  const std::string& home = (*relayHome)->home;
  devservice::Service& svc = (*relayHome)->svc;
  const std::string& token = (*relayHome)->token;
  config::Store& store = *(*relayHome)->store;
  auto host = terminal::NewHost(
      store, [&](auto&&...) -> base::Result<std::string> { return home; }, nullptr);
  if (!host) return fail(host.error().Text());
  if (auto r = api::Client(svc.URL(), token)
                   .Describe(base::Context::Background(), api::Machine{.Platform = "linux/amd64",
                                                                       .Version = "1",
                                                                       .TerminalKey = (*host)->Key(*store.Load()),
                                                                       .Kinds = {"code"}});
      !r)
    return fail(r.error().Text());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread runner([&, ctx = ctx] { (*host)->Run(ctx); });
  base::Cleanup stop(cancel);
  if (!svc.Terminals().WaitMachine(token, 10s)) return fail("the host did not connect to the relay");

  // A terminal on the task's thread for a browser, ready once the shell
  // has run its first line (its own echo off: the marker shows up only then).
  auto open = [&](terminal::testing::BrowserPeer& b, int64_t thread, const std::string& first) -> base::Result<void> {
    auto opened = svc.Terminals().Open(
        token,
        svc.Enqueue(token, api::Task{.ThreadID = thread, .Prompt = "bench", .SessionID = fmt::format("s{}", thread)}),
        b.ViewerKey());
    if (!opened) return base::Fail(opened.error());
    if (auto r = b.Connect(opened->browser, opened->machineKey); !r) return r;
    if (auto r = b.Say({{"type", "hello"}, {"cols", 200}, {"rows", 50}}); !r) return r;
    if (!b.Until("ready")) return base::Fail("no ready");
    if (auto r = b.Type(first + "echo go-$((1+1))\n"); !r) return r;
    if (!b.WaitFor("go-2")) return base::Fail("the shell did not answer");
    return base::Ok();
  };

  // Output, the relay's shell and the bare one taking turns.
  terminal::testing::BrowserPeer b;
  if (auto r = open(b, 1, "stty raw -echo; "); !r) return fail(r.error().Text());
  BarePty bare;
  if (auto r = bare.Start(home); !r) return fail(r.error().Text());
  std::string writer = fmt::format("head -c {} /dev/zero", mib << 20);
  std::vector<double> relayRates, bareRates, ratios, cpu;
  for (size_t i = 0; i < rounds; ++i) {
    auto direct = bare.Run(mib << 20, writer);
    if (!direct) return fail(direct.error().Text());
    auto through = relayed(b, mib << 20, writer);
    if (!through) return fail(through.error().Text());
    bareRates.push_back(direct->rate);
    relayRates.push_back(through->rate);
    ratios.push_back(through->rate / direct->rate);
    cpu.push_back(through->cpu);
  }

  // Keystroke round trip: raw mode, cat echoes each key back. The shell has
  // read the whole line before it says the marker, so every key typed after
  // the marker reaches cat; the output on the way is read up to it (a read
  // that ran out of time would end the socket, so none is timed out here).
  if (auto r = b.Type("echo cat-$((3+4)); exec cat\n"); !r) return fail(r.error().Text());
  if (!b.WaitFor("cat-7", 60s)) return fail("the shell did not start cat");
  std::vector<double> trips;
  for (int i = 0; i < 500; ++i) {
    char key = char('a' + i % 26);
    auto t0 = Clock::now();
    if (auto r = b.Type(std::string(1, key)); !r) return fail(r.error().Text());
    for (;;) {
      auto r = b.Read(5s);
      if (!r) return fail("no echo: " + r.error().Text());
      if (r->kind == 0 && r->payload.find(key) != std::string::npos) break;
    }
    trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(trips.begin(), trips.end());
  double tripMedian = trips[trips.size() / 2];
  b.Close();

  // The same way from a shell on a socket pair: what the terminal host, the
  // runner, the relay and the browser carry beyond the terminal. Written
  // 256 KiB at a time: head writes 4 KiB at a time, and its own system calls
  // would weigh more than the rest of the way.
  if (auto r = base::fs::WriteFile(home + "/terminal.sock.pipe", "", 0600); !r) return fail(r.error().Text());
  terminal::testing::BrowserPeer p;
  if (auto r = open(p, 2, ""); !r) return fail(r.error().Text());
  std::vector<double> pipeRates, pipeCpu;
  for (size_t i = 0; i < std::max<size_t>(rounds / 3, 1); ++i) {
    auto r = relayed(p, (mib * 4) << 20, fmt::format("dd if=/dev/zero bs=256K count={} status=none", mib * 4 * 4));
    if (!r) return fail(r.error().Text());
    pipeRates.push_back(r->rate);
    pipeCpu.push_back(r->cpu);
  }
  p.Close();

  const double MiB = 1 << 20;
  std::printf("%s\n", fmt::format("bench_terminal: output from a shell on a pseudo-terminal to the browser through the "
                                  "relay {} MiB/s, read straight from a bare pseudo-terminal {} MiB/s: {}x over {} "
                                  "rounds of {} MiB (goal 0.9x); {} ms of processor time per MiB in the runner, relay "
                                  "and browser",
                                  spread(relayRates, MiB, "{:.0f}"), spread(bareRates, MiB, "{:.0f}"),
                                  spread(ratios, 1, "{:.2f}"), rounds, mib, spread(cpu, 1, "{:.2f}"))
                          .c_str());
  std::printf("%s\n", fmt::format("bench_terminal: keystroke round trip median {:.3f} ms, p90 {:.3f} ms over {} keys: "
                                  "{:.2f}x the 1 ms goal",
                                  tripMedian, trips[trips.size() * 9 / 10], trips.size(), tripMedian / 1.0)
                          .c_str());
  std::printf("%s\n",
              fmt::format("bench_terminal: output from a shell on a socket pair to the browser through the "
                          "relay {} MiB/s over {} rounds of {} MiB (no goal); {} ms of processor time per MiB",
                          spread(pipeRates, MiB, "{:.0f}"), pipeRates.size(), mib * 4, spread(pipeCpu, 1, "{:.2f}"))
                  .c_str());
  return 0;
}
