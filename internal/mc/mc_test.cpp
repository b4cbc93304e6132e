// The terminal client against the test terminal host (tools/termhost, linked
// as morva-core beside this program), which runs real terminals on
// pseudo-terminals.
#include "internal/mc/mc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::mc {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// What Follow gave the viewer, read from the test's thread.
class Screen : public Viewer {
 public:
  base::Result<void> Output(std::string_view bytes) override {
    base::MutexLock l(mu_);
    text_.append(bytes);
    sizes_.push_back(bytes.size());
    return base::Ok();
  }
  void Status(const mc::Status& s) override {
    base::MutexLock l(mu_);
    statuses_.push_back(s);
  }
  bool WaitFor(const std::string& needle, base::Duration limit = 10s) {
    auto until = base::Clock::now() + limit;
    while (base::Clock::now() < until) {
      if (Text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string Text() {
    base::MutexLock l(mu_);
    return text_;
  }
  std::vector<size_t> Sizes() {
    base::MutexLock l(mu_);
    return sizes_;
  }
  std::vector<mc::Status> Statuses() {
    base::MutexLock l(mu_);
    return statuses_;
  }

 private:
  base::Mutex mu_;
  std::string text_ OVRIN_GUARDED_BY(mu_);
  std::vector<size_t> sizes_ OVRIN_GUARDED_BY(mu_);
  std::vector<mc::Status> statuses_ OVRIN_GUARDED_BY(mu_);
};

// A control connection of the test's own to the terminal server, for the
// server's debug methods (which act on the runner's attachments).
json debugCall(const std::string& socket, const std::string& method, const json& params) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  // The nullptr becomes a JSON null, for which contains("result") is false, so a caller that
  // checks the reply sees the failed connection.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  // The hello line and the first frame go out in one write, without waiting for the hello's
  // answer; frames begin right after the newline.
  std::string out = std::string(R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true}})") + "\n";
  std::string call = json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump();
  char h[9];
  uint32_t n = uint32_t(call.size());
  // Channel (bytes 0 to 3) and kind (byte 4) stay zero; only the length is filled in, lowest byte
  // first. A call of 300 bytes gives 0x2C 0x01 0x00 0x00 in bytes 5 to 8.
  std::memset(h, 0, 9);
  for (int i = 0; i < 4; ++i) h[5 + i] = char((n >> (8 * i)) & 0xFF);
  out += std::string(h, 9) + call;
  base::proc::WriteAll(fd, out);
  // Hello line, then one frame: the reply.
  std::string in;
  char buf[4096];
  json reply;
  // A read may stop anywhere in the hello line, the header or the payload, so the bytes are
  // gathered and looked at again from the start until one whole frame is there. If the stream ends
  // first, reply stays null.
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    in.append(buf, size_t(r));
    size_t nl = in.find('\n');
    if (nl == std::string::npos || in.size() < nl + 1 + 9) continue;
    const char* f = in.data() + nl + 1;
    uint32_t len = 0;
    // The cast to uint8_t comes first because char may be signed: a byte such as 0x80 would
    // otherwise spread ones over the higher bits of len.
    for (int i = 0; i < 4; ++i) len |= uint32_t(uint8_t(f[5 + i])) << (8 * i);
    if (in.size() < nl + 1 + 9 + len) continue;
    reply = json::parse(std::string(f + 9, len));
    break;
  }
  ::close(fd);
  return reply;
}

class McTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = home_ + "/termhost.log";
    auto core = Find(home_);
    ASSERT_TRUE(core) << core.error().Text();
    termhost_ = core->binary;
    core_ = Core{script("morva-core", "TERMHOST_LOG=" + log_ + " TERMHOST_IDLE_MS=500 exec " + termhost_ + " \"$@\""),
                 home_};
  }
  void TearDown() override {
    if (conn_) conn_->Close();
    EXPECT_TRUE(Stop(home_)) << "the server did not stop";
  }

  // An executable shell script in the home folder.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = home_ + "/" + name;
    EXPECT_TRUE(base::fs::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0700));
    return path;
  }

  // Keeps the connection in conn_ for TearDown to close. A failed dial is recorded here and gives
  // null, so each test asserts the result before using it.
  std::shared_ptr<Conn> dial() {
    auto c = core_.Dial(base::Context::Background());
    EXPECT_TRUE(c) << c.error().Text();
    conn_ = c ? *c : nullptr;
    return conn_;
  }

  // Lines of the server's notes that are faults of the client.
  std::vector<std::string> faults() {
    std::vector<std::string> out;
    auto text = base::fs::ReadFile(log_);
    if (!text) return out;
    for (auto& line : base::Split(*text, '\n')) {
      if (line.empty()) continue;
      bool fine = false;
      for (const char* ok : {"ack ", "run ", "attach ", "resize ", "focus ", "end "})
        fine = fine || base::StartsWith(line, ok);
      if (!fine) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> notes(const std::string& prefix) {
    std::vector<std::string> out;
    auto text = base::fs::ReadFile(log_);
    if (!text) return out;
    for (auto& line : base::Split(*text, '\n'))
      if (base::StartsWith(line, prefix)) out.push_back(line);
    return out;
  }

  test::TempDir dir_{"mc-"};
  const std::string home_ = dir_.path;
  std::string log_, termhost_;
  Core core_;
  std::shared_ptr<Conn> conn_;
};

TEST_F(McTest, RunsAttachesTypesResizesAndEndsARealShell) {
  auto ctx = base::Context::Background();
  auto conn = dial();
  ASSERT_TRUE(conn);
  auto none = conn->Live(ctx, "thread-7");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(conn->Run(ctx, "thread-7", home_, {"/bin/sh"}));
  auto live = conn->Live(ctx, "thread-7");
  ASSERT_TRUE(live && *live);
  EXPECT_EQ((*live)->Name, "thread-7");
  EXPECT_EQ((*live)->State, "live");
  EXPECT_EQ((*live)->ExitCode, std::nullopt);

  auto attached = conn->Attach(ctx, "thread-7", 80, 24);
  ASSERT_TRUE(attached) << attached.error().Text();
  auto& [att, status] = *attached;
  EXPECT_EQ(status, (mc::Status{"running", ""}));

  Screen screen;
  std::optional<base::Result<End>> end;
  // The thread is declared after screen and end, so it is joined before they are destroyed. It
  // writes end without a lock; the test may read it only after the join.
  std::jthread follow([&, &att = att] { end = att.Follow(screen); });
  // The shell works out the sum and the folder, so "hi-42 in" can only come from the command's
  // output and not from the terminal echoing the typed line.
  ASSERT_TRUE(att.Type("echo hi-$((40+2)) in $(pwd)\n"));
  EXPECT_TRUE(screen.WaitFor("hi-42 in " + home_)) << screen.Text();
  ASSERT_TRUE(att.Resize(101, 33));
  ASSERT_TRUE(att.Focus(true));
  // stty prints rows before columns, the reverse of Resize's arguments: Resize(101, 33) must read
  // back as "33 101".
  ASSERT_TRUE(att.Type("stty size\n"));
  EXPECT_TRUE(screen.WaitFor("33 101")) << screen.Text();
  ASSERT_TRUE(att.Type("exit 3\n"));
  follow.join();
  // The outer optional tells whether the thread stored a result at all, the inner one whether
  // Follow succeeded.
  ASSERT_TRUE(end && *end) << (end ? end->error().Text() : "");
  EXPECT_EQ(**end, (End{"exited", 3}));

  // Ended terminals are no longer live, and cannot be attached.
  auto after = conn->Live(ctx, "thread-7");
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  auto again = conn->Attach(ctx, "thread-7", 80, 24);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), Finished()));
  EXPECT_EQ(again.error().Text(), "morva-core: the terminal thread-7 has ended");

  auto missing = conn->Attach(ctx, "thread-8", 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), NotFound()));
  EXPECT_FALSE(base::Is(missing.error(), Finished()));

  // Errors of other kinds come back as they are from Live and Run.
  auto twice = conn->Run(ctx, "", home_, {});
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().Text(), ::testing::StartsWith("morva-core: "));

  // The match is exact, so a second or repeated focus frame would fail it as surely as a lost one.
  EXPECT_THAT(notes("focus "), ::testing::ElementsAre("focus 1"));
  EXPECT_THAT(notes("resize "), ::testing::ElementsAre("resize 101x33"));
  EXPECT_THAT(faults(), ::testing::IsEmpty());
}

TEST_F(McTest, OutputBeyondTheHostsWindowFlowsOnAsItIsAcknowledged) {
  auto ctx = base::Context::Background();
  auto conn = dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Run(ctx, "flood", home_, {"/bin/sh"}));
  auto attached = conn->Attach(ctx, "flood", 80, 24);
  ASSERT_TRUE(attached);
  // A slow viewer, so that the client's queue fills up.
  struct Slow : Screen {
    base::Result<void> Output(std::string_view bytes) override {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return Screen::Output(bytes);
    }
  } screen;
  std::jthread follow([&] { (void)attached->first.Follow(screen); });
  // The marker follows three million bytes of y in the same stream, so it shows only after all of
  // them have passed through the viewer. As the shell computes the 2, the echoed command line
  // cannot satisfy the wait.
  ASSERT_TRUE(attached->first.Type("head -c 3000000 /dev/zero | tr '\\0' y; echo; echo done-$((1+1))\n"));
  // Prints only the size on failure, as the text may be megabytes long.
  EXPECT_TRUE(screen.WaitFor("done-2", 30s)) << screen.Text().size();
  ASSERT_TRUE(attached->first.Type("exit\n"));
  follow.join();
  EXPECT_THAT(faults(), ::testing::IsEmpty());  // every frame acknowledged with its own length
}

TEST_F(McTest, AHostThatIgnoresAcknowledgementsIsReadNoFasterThanTheViewerTakesIt) {
  // At most this much of the host's output waits in the runner for a viewer
  // that is behind (and a frame in the reader's hands and one in the
  // viewer's).
  constexpr size_t kBuffered = 1u << 20, kFrame = 1u << 20, kTotal = 64u << 20;
  auto ctx = base::Context::Background();
  auto dialled = core_.Dial(ctx, Timings{.buffered = kBuffered});
  ASSERT_TRUE(dialled) << dialled.error().Text();
  conn_ = *dialled;
  ASSERT_TRUE(conn_->Run(ctx, "flood", home_, {"sleep", "60"}));
  auto attached = conn_->Attach(ctx, "flood", 80, 24);
  ASSERT_TRUE(attached);

  // A viewer that takes nothing until it is let go, then checks that every
  // byte is the one its place in the stream says.
  struct Held : Viewer {
    base::Signal go;
    std::atomic<uint64_t> got{0};
    std::atomic<bool> inOrder{true};
    base::Result<void> Output(std::string_view bytes) override {
      go.Wait();
      uint64_t at = got;
      for (size_t i = 0; i < bytes.size(); ++i, ++at) {
        if (bytes[i] != char(((at / 8) >> (8 * (at % 8))) & 0xFF)) inOrder = false;
      }
      got = at;
      return base::Ok();
    }
    void Status(const mc::Status&) override {}
  } viewer;
  std::jthread follow([&] { (void)attached->first.Follow(viewer); });

  std::string sock = core_.Socket();
  json flood = {{"terminal", "flood"}, {"bytes", kTotal}, {"frame", kFrame}};
  ASSERT_TRUE(debugCall(sock, "debug.flood", flood).contains("result"));
  // The host writes until the runner stops reading: the flood stalls.
  uint64_t taken = 0;
  for (int still = 0; still < 15;) {
    std::this_thread::sleep_for(20ms);
    json r = debugCall(sock, "debug.flooded", {{"terminal", "flood"}})["result"];
    uint64_t now = r["made"].get<uint64_t>() - r["waiting"].get<uint64_t>();
    still = now == taken ? still + 1 : 0;
    taken = now;
    if (taken == kTotal) break;
  }
  // What left the host: the runner's memory (the buffer, a frame being
  // read, the viewer's), the pipe and what is on its way.
  EXPECT_LE(taken, kBuffered + 2 * kFrame + (2u << 20));

  viewer.go.Close();
  auto until = base::Clock::now() + 30s;
  while (viewer.got < kTotal && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(viewer.got, kTotal);
  EXPECT_TRUE(viewer.inOrder);
  conn_->Close();
  follow.join();
  EXPECT_THAT(faults(), ::testing::IsEmpty());
}

TEST_F(McTest, FramesUpToTheLimitAreReadAndAcknowledgedExactly) {
  auto ctx = base::Context::Background();
  auto conn = dial();
  ASSERT_TRUE(conn);
  // The sleeping program prints nothing, so the frames seen below are just those the test asks the
  // host for.
  ASSERT_TRUE(conn->Run(ctx, "big", home_, {"sleep", "30"}));
  auto attached = conn->Attach(ctx, "big", 80, 24);
  ASSERT_TRUE(attached);
  auto& att = attached->first;
  Screen screen;
  std::optional<base::Result<End>> end;
  std::jthread follow([&] { end = att.Follow(screen); });

  std::string sock = core_.Socket();
  // The lengths cover an empty payload, one below kDirectFrame (65536) and the largest allowed, 16
  // << 20 = 16777216, which is well above kDirectFrame.
  for (uint32_t len : {uint32_t(0), uint32_t(5), kMaxFrame}) {
    ASSERT_TRUE(debugCall(sock, "debug.frame", {{"terminal", "big"}, {"length", len}}).contains("result"));
  }
  auto until = base::Clock::now() + 20s;
  while (screen.Sizes().size() < 3 && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
  // One size per frame shows that even the largest frame reaches the viewer in a single call,
  // neither split nor joined with another, and that the empty one is not dropped.
  EXPECT_THAT(screen.Sizes(), ::testing::ElementsAre(0u, 5u, size_t(kMaxFrame)));
  // The acknowledgements follow the viewer, so the last one may still be on its way.
  until = base::Clock::now() + 10s;
  while (notes("ack ").size() < 3 && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
  std::string ch = std::to_string(att.Channel());
  EXPECT_THAT(notes("ack "), ::testing::ElementsAre("ack " + ch + " 0", "ack " + ch + " 5", "ack " + ch + " 16777216"));

  // One byte more stops the reader: the follow and every later call fail.
  debugCall(sock, "debug.frame", {{"terminal", "big"}, {"length", kMaxFrame + 1}});
  follow.join();
  ASSERT_TRUE(end);
  ASSERT_FALSE(*end);
  EXPECT_EQ(end->error().Text(), "morva-core went away");
  // The text callers see is the general one; the reader's own reason is kept as the cause, and it
  // names the refused length, kMaxFrame + 1 = 16777217.
  ASSERT_NE(end->error().Cause(), nullptr);
  EXPECT_EQ(end->error().Cause()->Text(), "a frame of 16777217 bytes is too large");
  auto later = conn->Live(ctx, "big");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "morva-core went away");
  EXPECT_THAT(faults(), ::testing::IsEmpty());
}

TEST_F(McTest, StatusEventsReachTheViewerLineByLine) {
  auto ctx = base::Context::Background();
  auto conn = dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Run(ctx, "ev", home_, {"sleep", "30"}));
  auto attached = conn->Attach(ctx, "ev", 80, 24);
  ASSERT_TRUE(attached);
  Screen screen;
  std::jthread follow([&] { (void)attached->first.Follow(screen); });

  // Fields of the wrong type, as a broken or hostile host sends them, are
  // skipped: the line still counts, and nothing else is disturbed.
  std::string payload =
      R"({"method":"event","params":{"type":"status","data":{"status":{"state":"busy","msg":"compiling"}}}})"
      "\nnot json\n"
      R"({"method":"event","params":{"type":"title","data":{}}})"
      "\n"
      R"({"params":{"type":"status","data":{"status":{"state":5}}}})"
      "\n"
      R"({"params":{"type":"status","data":{"status":{"state":"odd","msg":{"a":[1]}}}}})"
      "\n"
      R"({"params":{"type":7,"data":{"status":"x"}}})"
      "\n"
      R"({"params":{"type":"status","data":{"status":"busy"}}})"
      "\n"
      R"({"method":"event","params":{"type":"status","data":{"status":null}}})";
  debugCall(core_.Socket(), "debug.events", {{"terminal", "ev"}, {"payload", payload}});
  auto until = base::Clock::now() + 10s;
  while (screen.Statuses().size() < 5 && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_THAT(screen.Statuses(), ::testing::ElementsAre(mc::Status{"busy", "compiling"}, mc::Status{},
                                                        mc::Status{"odd", ""}, mc::Status{}, mc::Status{}));
  // The acknowledgement reaches the host on its own time: wait for it before the drop.
  while (notes("ack ").empty() && base::Clock::now() < until) std::this_thread::sleep_for(5ms);

  // A dropped connection ends the follow with "went away".
  debugCall(core_.Socket(), "debug.drop", {{"terminal", "ev"}});
  follow.join();
  EXPECT_THAT(notes("ack "), ::testing::SizeIs(1));  // the event frame
  EXPECT_THAT(faults(), ::testing::IsEmpty());
}

TEST_F(McTest, HellosTheRunnerDoesNotKnowAreRefusedAndTheChildEnded) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"generation 2", "TERMHOST_GENERATION=2 exec " + termhost_ + " \"$@\"",
       "this version of morva-core is not one the runner knows"},
      {"not framed", "TERMHOST_FRAMED=false exec " + termhost_ + " \"$@\"",
       "this version of morva-core is not one the runner knows"},
      {"not json", "read line; echo '{\"result\":'; exec sleep 30",
       "this version of morva-core is not one the runner knows"},
      {"generation 1.0", "read line; echo '{\"result\":{\"framed\":true,\"generation\":1.0}}'; exec sleep 30",
       "this version of morva-core is not one the runner knows"},
      {"exits", "read line; exit 0", "morva-core did not start: EOF"},
      {"silent", "exec sleep 30", "morva-core did not start: no answer to the hello in time"},
  };
  for (auto& c : cases) {
    Core core{script("hello", c.body), home_ + "/" + c.name};
    ASSERT_TRUE(base::fs::MakeDirs(core.home));
    auto started = base::Clock::now();
    auto conn = core.Dial(base::Context::Background(), Timings{.hello = 300ms, .close = 100ms, .grace = 100ms});
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().Text(), c.error) << c.name;
    EXPECT_LT(base::Clock::now() - started, 5s) << c.name;  // the child was ended, not waited for
    (void)Stop(core.home);                                  // nothing may be left running; the case is over either way
  }

  // Ending the context ends the wait for the hello.
  Core silent{script("quiet", "exec sleep 30"), home_};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto conn = silent.Dial(ctx, Timings{.close = 100ms, .grace = 100ms});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "morva-core did not start: context deadline exceeded");
}

TEST_F(McTest, IsLiveStartsNothingWithoutASocketAndStopEndsTheTerminals) {
  auto ctx = base::Context::Background();
  // Find uses the morva-core beside this test program, which serves home_'s socket.
  auto before = IsLive(ctx, home_, "thread-1");
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  // Asking must not have started a server, which would have left a socket.
  EXPECT_FALSE(base::fs::Exists(core_.Socket()));

  auto conn = dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Run(ctx, "thread-1", home_, {"sleep", "60"}));
  // IsLive is given only the home, so it has to find the terminal through the shared server and
  // not through conn.
  auto live = IsLive(ctx, home_, "thread-1");
  ASSERT_TRUE(live);
  EXPECT_TRUE(*live);
  auto other = IsLive(ctx, home_, "thread-2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // Stop is called while conn is still open, so the next call on conn must fail cleanly with "went
  // away". TearDown then calls Stop again, with no server running.
  ASSERT_TRUE(Stop(home_));
  EXPECT_FALSE(base::fs::Exists(core_.Socket()));
  auto gone = conn->Live(ctx, "thread-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "morva-core went away");
  auto after = IsLive(ctx, home_, "thread-1");
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(McFind, FindsTheProgramBesideTheLinksTargetAndSkipsWhatCannotRun) {
  test::TempDir dir("mc-find-");
  auto put = [&](const std::string& rel, mode_t mode) {
    EXPECT_TRUE(base::fs::MakeDirs(base::fs::DirName(dir.path + "/" + rel)));
    EXPECT_TRUE(base::fs::WriteFile(dir.path + "/" + rel, "#!/bin/sh\n", mode));
  };
  put("app/runner", 0755);
  put("app/morva-core", 0755);
  put("links/morva-core", 0755);  // beside the link, not its target: not this one
  ::symlink((dir.path + "/app/runner").c_str(), (dir.path + "/links/runner").c_str());
  put("plain/runner", 0755);
  put("plain/morva-core", 0644);
  put("dirs/runner", 0755);
  ASSERT_TRUE(base::fs::MakeDirs(dir.path + "/dirs/morva-core"));
  put("bundle/MacOS/runner", 0755);
#if defined(__aarch64__) || defined(__arm64__)
  put("bundle/Resources/morva-core/aarch64/Morva Core.app/Contents/MacOS/morva-core", 0700);
#else
  put("bundle/Resources/morva-core/x86_64/Morva Core.app/Contents/MacOS/morva-core", 0700);
#endif

  auto viaLink = FindFrom("/home", dir.path + "/links/runner");
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->binary, dir.path + "/app/morva-core");
  EXPECT_EQ(viaLink->home, "/home");
  EXPECT_EQ(viaLink->Socket(), "/home/terminal.sock");
  auto inBundle = FindFrom("/home", dir.path + "/bundle/MacOS/runner");
  ASSERT_TRUE(inBundle);
  EXPECT_THAT(inBundle->binary, ::testing::EndsWith("/Contents/MacOS/morva-core"));
  // Nothing on this machine's search path or in ~/.local/bin is taken for these.
  if (!base::proc::LookPath("morva-core") &&
      !base::fs::Exists(base::fs::HomeDir().value_or("") + "/.local/bin/morva-core")) {
    for (const char* self : {"/plain/runner", "/dirs/runner"}) {
      auto none = FindFrom("/home", dir.path + self);
      ASSERT_FALSE(none) << self;
      EXPECT_THAT(none.error().Text(),
                  ::testing::StartsWith("terminals need morva-core on this machine; see https://"));
    }
  }

  // The environment: no MC_ variables of this process, the session and socket
  // of the home, and none of the application's test settings nor its home.
  const char* app[] = {"OVRIN_UI_PROBE", "OVRIN_OPENER", "OVRIN_TIMINGS", "OVRIN_RUNNER_HOME"};
  ::setenv("MC_STRAY", "1", 1);
  for (const char* name : app) ::setenv(name, "/tmp/x", 1);
  ::setenv("OVRIN_SERVER", "https://kept.example", 1);
  auto env = Core{"x", "/home/u"}.Environment();
  ::unsetenv("MC_STRAY");
  for (const char* name : app) ::unsetenv(name);
  ::unsetenv("OVRIN_SERVER");
  std::vector<std::string> mc;
  for (auto& e : env) {
    if (base::StartsWith(e, "MC_")) mc.push_back(e);
    for (const char* name : app) EXPECT_FALSE(base::StartsWith(e, std::string(name) + "=")) << e;
  }
  EXPECT_THAT(mc, ::testing::ElementsAre(::testing::MatchesRegex("MC_SESSION=ovrin-[0-9a-f]{8}"),
                                         "MC_SOCKET=/home/u/terminal.sock"));
  EXPECT_THAT(env, ::testing::Contains("OVRIN_SERVER=https://kept.example"));
}

}  // namespace
}  // namespace ovrin::mc
