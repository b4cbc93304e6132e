// The application role under a limit of threads, against a relay that sends
// a flood of open requests: it must neither end nor stop working tasks.
// As root, the application runs as "nobody" under RLIMIT_NPROC (which does
// not bind root); otherwise its threads are counted.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "internal/mc/mc.h"
#include "internal/terminal/hostile_relay_testing.h"
#include "testing/runner_e2e_testing.h"

namespace ovrin::runner::testing {
namespace {

namespace proc = base::proc;

constexpr int kNobody = 65534;
constexpr int kThreadLimit = 400;

// The build tree may sit in a folder that only its owner can enter (a fresh
// clone under a private temporary folder, as a CI run's may be), so the
// unprivileged user runs copies: the program with its modules, laid out as
// built, under `to`, and each program linked into bin. The copy's path.
std::string copyForOthers(const std::string& to, const std::string& bin) {
  namespace stdfs = std::filesystem;
  const stdfs::path exe = OVRIN_RUNNER_EXE;
  const stdfs::path modules = exe.parent_path().parent_path() / "lib" / "ovrin-runner";
  stdfs::create_directories(stdfs::path(to) / "bin");
  stdfs::create_directories(stdfs::path(to) / "lib" / "ovrin-runner");
  stdfs::copy_file(exe, stdfs::path(to) / "bin" / exe.filename());
  for (auto& m : stdfs::directory_iterator(modules)) {
    stdfs::copy_file(m.path(), stdfs::path(to) / "lib" / "ovrin-runner" / m.path().filename());
  }
  for (auto& e : stdfs::directory_iterator(bin)) {
    if (!e.is_symlink()) continue;
    stdfs::path target = stdfs::read_symlink(e.path());
    stdfs::remove(e.path());
    stdfs::copy_file(target, e.path());
  }
  return (stdfs::path(to) / "bin" / exe.filename()).string();
}

size_t threadsOf(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(RunnerE2E, UnderAThreadLimitAFloodOfOpensEndsNothingAndTasksGoOn) {
  bool root = ::geteuid() == 0;
  ASSERT_TRUE(store->Update([](config::Config& c) -> base::Result<void> {
    c.Terminals = true;
    return base::Ok();
  }));
  // The terminal host beside the agent, where the runner finds it.
  ASSERT_EQ(::symlink(OVRIN_TERMHOST, (bin + "/morva-core").c_str()), 0);

  // Claims that take long, so that every session holds its place while the
  // relay sends a thousand opens.
  std::vector<std::string> opens;
  for (int i = 0; i < 1000; ++i)
    opens.push_back(fmt::format(R"({{"type":"open","stream":"s-{}","terminal":"t-{}"}})", i, i));
  terminal::testing::HostileRelay relay(opens);
  svc.InjectFault({.method = "POST", .path = "/relay", .count = 1, .status = 200, .body = relay.Answer()});
  svc.InjectFault({.method = "POST", .path = "/terminals/.*/claim", .count = 100000, .delay = 2000ms});

  proc::Spec spec;
  if (root) {
    std::string program = copyForOthers(this->root + "/program", bin);
    // Everything the runner writes is the unprivileged user's.
    for (auto& e : std::filesystem::recursive_directory_iterator(this->root)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }
    ASSERT_EQ(::chown(this->root.c_str(), kNobody, kNobody), 0);
    spec.path = "/usr/bin/prlimit";
    spec.args = {fmt::format("--nproc={0}:{0}", kThreadLimit),
                 "/usr/bin/setpriv",
                 fmt::format("--reuid={}", kNobody),
                 fmt::format("--regid={}", kNobody),
                 "--clear-groups",
                 "--",
                 program};
  } else {
    spec.path = OVRIN_RUNNER_EXE;
  }
  // No login shell to ask for the search path: the agent and the terminal
  // host are on this one.
  spec.env = proc::Environ();
  std::erase_if(*spec.env, [](const std::string& e) { return base::StartsWith(e, "SHELL="); });
  spec.env->push_back("SHELL=");
  spec.env->push_back("OVRIN_TIMINGS=supervise=50ms cycle=50ms report=50ms");
  spec.stderrMode = proc::Out::Tail;
  spec.tailLimit = 1 << 20;
  auto app = proc::Process::Start(spec);
  ASSERT_TRUE(app) << app.error().Text();
  // The runner that prlimit and setpriv become.
  pid_t pid = (*app)->Pid();

  size_t most = 0;
  auto sample = [&] { most = std::max(most, threadsOf(pid)); };
  ASSERT_TRUE(test::Eventually(
      [&] {
        sample();
        return relay.Sent() == 1000;
      },
      30s))
      << relay.Sent() << " opens sent\n"
      << (*app)->Stderr();
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(5ms)) sample();

  // It goes on working tasks meanwhile.
  int64_t id = enqueue({.ThreadID = 5, .Prompt = "hello"});
  auto o = svc.WaitOutcome(id, 30s);
  EXPECT_FALSE((*app)->Wait(0ms)) << "the runner ended\n" << (*app)->Stderr();
  ASSERT_TRUE(o) << (*app)->Stderr();
  EXPECT_EQ(o->Status, "succeeded") << o->Error;
  EXPECT_LT(most, size_t(kThreadLimit) / 4);
  EXPECT_THAT((*app)->Stderr(), ::testing::HasSubstr("a terminal was refused: too many terminals are open"));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto exit = (*app)->Wait(30s);
  ASSERT_TRUE(exit) << "still running 30 s after SIGTERM";
  (*app)->Drain(5s);
  EXPECT_TRUE(exit->Ok()) << exit->Text() << "\n" << (*app)->Stderr();
  EXPECT_THAT((*app)->Stderr(), ::testing::Not(::testing::HasSubstr("a thread could not be started")));
  relay.Stop();
  EXPECT_TRUE(mc::Stop(home));
}

}  // namespace
}  // namespace ovrin::runner::testing
