// The terminal relay end to end on loopback: the runner's host, the
// development service's relay, the test terminal host (morva-core beside
// this program) running real terminals, and a browser peer.
//   throughput: a terminal writes OVRIN_BENCH_MIB MiB (default 256) that the
//     browser reads, sealed, framed and acknowledged on the way; the anchor
//     is OpenSSL's AES-256-GCM sealing of 256 KiB records in this process,
//     measured just before and just after each run.
//     Goal: at least 0.25 of the anchor. Measured twice: from a shell on a
//     pseudo-terminal, which is as fast as real use gets (a terminal carries
//     far less than the rest of the way), and from a shell on a socket pair,
//     which shows what the way from the terminal host to the browser carries
//     (four times as much output, as it is the faster).
//   keystroke round trip: one key from the browser to the terminal and its
//     echo back, 500 times; the median against the goal of 2 ms.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/terminal/browser_peer.h"
#include "internal/terminal/records.h"
#include "internal/terminal/terminal.h"
#include "tools/devservice/devservice.h"
#include "tools/devservice/relay.h"

using namespace ovrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_terminal: %s\n", why.c_str());
  return 1;
}

double sealAnchor(base::Duration span) {
  auto aead = *base::Aead::New(base::RandomBytes(32));
  std::string record(terminal::kMaxRecord + 1, 'x'), out;
  size_t bytes = 0;
  uint64_t n = 0;
  auto start = Clock::now();
  while (Clock::now() - start < span) {
    out.clear();
    aead.Seal(terminal::testing::BrowserPeer::Nonce(n++), record, out);
    bytes += record.size() - 1;
  }
  return double(bytes) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Throughput {
  double rate;    // bytes a second
  double anchor;  // sealing's bytes a second, just before and just after
  double cpu;     // this process's processor time (runner, relay and browser) per MiB, in ms
};

// This process's processor time so far, user and system.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Has the shell run writer (which writes mib MiB) and reads every byte of
// it. The anchor is measured on either side, as this machine's speed drifts
// by more than the figures differ.
base::Result<Throughput> throughput(terminal::testing::BrowserPeer& b, size_t mib, const std::string& writer) {
  size_t want = mib << 20;
  double before = sealAnchor(500ms);
  if (auto r = b.Type(writer + "; echo; echo end-$((2+3))\n"); !r) return base::Fail(r.error());
  size_t got = 0;
  auto start = Clock::now();
  double cpu0 = cpuSeconds();
  std::string tail;
  for (;;) {
    auto r = b.Read(30s);
    if (!r) return base::Fail("the output stopped: " + r.error().Text());
    if (r->kind != 0) continue;
    got += r->payload.size();
    tail = (tail + r->payload.substr(r->payload.size() - std::min<size_t>(r->payload.size(), 16)));
    tail = tail.substr(tail.size() - std::min<size_t>(tail.size(), 16));
    if (tail.find("end-5") != std::string::npos) break;
  }
  if (got < want) return base::Fail(fmt::format("{} bytes of {} arrived", got, want));
  double rate = double(got) / std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = (cpuSeconds() - cpu0) * 1000 / (double(got) / (1 << 20));
  return Throughput{rate, (before + sealAnchor(500ms)) / 2, cpu};
}

}  // namespace

int main() {
  base::SetLogSink([](std::string_view) {});
  size_t mib = std::getenv("OVRIN_BENCH_MIB") ? size_t(std::atoi(std::getenv("OVRIN_BENCH_MIB"))) : 256;
  auto home = base::fs::MakeTempDir("/tmp", "bench-terminal-");
  if (!home) return fail(home.error().Text());
  struct Cleanup {
    std::string home;
    ~Cleanup() {
      (void)mc::Stop(home);
      (void)base::fs::RemoveAll(home);
    }
  } cleanup{*home};
  if (auto r = base::fs::WriteFile(*home + "/claude", "#!/bin/sh\nexec /bin/sh\n", 0755); !r) return fail(r.error().Text());
  ::setenv("PATH", (*home + ":" + std::getenv("PATH")).c_str(), 1);

  devservice::Service svc;
  if (auto r = svc.Start(); !r) return fail(r.error().Text());
  std::string token = svc.AddMachine("bench");
  auto store = config::Store::OpenAt(*home);
  if (!store) return fail(store.error().Text());
  if (auto r = store->Update([&](config::Config& c) {
        c.Server = svc.URL();
        c.Token = token;
        c.Terminals = true;
        return base::Ok();
      });
      !r)
    return fail(r.error().Text());
  auto host = terminal::NewHost(*store, [&](auto&&...) -> base::Result<std::string> { return *home; }, nullptr);
  if (!host) return fail(host.error().Text());
  if (auto r = api::Client(svc.URL(), token)
                   .Describe(base::Context::Background(), api::Machine{.Platform = "linux/amd64",
                                                                       .Version = "1",
                                                                       .TerminalKey = (*host)->Key(*store->Load()),
                                                                       .Kinds = {"code"}});
      !r)
    return fail(r.error().Text());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread runner([&, ctx = ctx] { (*host)->Run(ctx); });
  struct Stop {
    base::CancelFunc cancel;
    ~Stop() { cancel(); }
  } stop{cancel};
  if (!svc.Terminals().WaitMachine(token, 10s)) return fail("the host did not connect to the relay");

  // A terminal on the task's thread for a browser, ready once the shell
  // has run its first line (its own echo off: the marker shows up only then).
  auto open = [&](terminal::testing::BrowserPeer& b, int64_t thread, const std::string& first) -> base::Result<void> {
    auto opened = svc.Terminals().Open(
        token, svc.Enqueue(token, api::Task{.ThreadID = thread, .Prompt = "bench", .SessionID = fmt::format("s{}", thread)}),
        b.ViewerKey());
    if (!opened) return base::Fail(opened.error());
    if (auto r = b.Connect(opened->browser, opened->machineKey); !r) return r;
    if (auto r = b.Say({{"type", "hello"}, {"cols", 200}, {"rows", 50}}); !r) return r;
    if (!b.Until("ready")) return base::Fail("no ready");
    if (auto r = b.Type(first + "echo go-$((1+1))\n"); !r) return r;
    if (!b.WaitFor("go-2")) return base::Fail("the shell did not answer");
    return base::Ok();
  };

  terminal::testing::BrowserPeer b;
  if (auto r = open(b, 1, "stty raw -echo; "); !r) return fail(r.error().Text());
  auto onPty = throughput(b, mib, fmt::format("head -c {} /dev/zero", mib << 20));
  if (!onPty) return fail(onPty.error().Text());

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
  double median = trips[trips.size() / 2];
  b.Close();

  // The same way from a shell on a socket pair: what the terminal host, the
  // runner, the relay and the browser carry beyond the terminal.
  if (auto r = base::fs::WriteFile(*home + "/terminal.sock.pipe", "", 0600); !r) return fail(r.error().Text());
  terminal::testing::BrowserPeer p;
  if (auto r = open(p, 2, ""); !r) return fail(r.error().Text());
  // Written 256 KiB at a time: head writes 4 KiB at a time, and its own
  // system calls would weigh more than the rest of the way.
  auto onPipe = throughput(p, mib * 4, fmt::format("dd if=/dev/zero bs=256K count={} status=none", mib * 4 * 4));
  if (!onPipe) return fail(onPipe.error().Text());
  p.Close();

  for (auto [what, t] : {std::pair{"a shell on a pseudo-terminal", *onPty}, {"a shell on a socket pair", *onPipe}}) {
    std::printf("%s\n", fmt::format("bench_terminal: output {:.0f} MiB/s from {} to the browser through the relay, "
                                    "AES-256-GCM sealing of 256 KiB records {:.0f} MiB/s: {:.2f}x (goal 0.25x); "
                                    "{:.2f} ms of processor time per MiB in the runner, relay and browser",
                                    t.rate / (1 << 20), what, t.anchor / (1 << 20), t.rate / t.anchor, t.cpu)
                            .c_str());
  }
  std::printf("%s\n", fmt::format("bench_terminal: keystroke round trip median {:.3f} ms, p90 {:.3f} ms over {} keys: "
                                  "{:.2f}x the 2 ms goal",
                                  median, trips[trips.size() * 9 / 10], trips.size(), median / 2.0)
                          .c_str());
  return 0;
}
