/*
 * Runs a real mosquitto process for tests, with its certificate, password file and settings in a
 * temporary folder. Start writes those files, then picks two ports, launches the broker and
 * watches its log and ports until it is ready, trying again with new ports if that fails. The
 * object owns both the process and the folder, so dropping it on an error path cleans up as the
 * destructor does.
 */
#include "tools/printer/mosquitto.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/net/net.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::printer {

using base::Fail;
namespace fs = base::fs;
namespace proc = base::proc;

// The listener closes on return, so the port is free again but not reserved. 0 means that no port
// could be had.
int FreePort() {
  auto l = net::Listener::Listen("127.0.0.1", "0");
  return l ? (*l)->Port() : 0;
}

namespace {
// How long a broker asked to end has before it is killed.
constexpr base::Duration kGrace = std::chrono::seconds(3);

bool accepts(int port) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  auto c = net::Conn::Dial(ctx, "127.0.0.1", std::to_string(port), std::chrono::milliseconds(500));
  cancel();
  return bool(c);
}
}  // namespace

base::Result<std::unique_ptr<Mosquitto>> Mosquitto::Start(const MosquittoOptions& opts) {
  std::string exe;
  // The loop does not stop at a match, so the last one wins: /usr/local/sbin is preferred to
  // /usr/sbin.
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"})
    if (::access(p, X_OK) == 0) exe = p;
  if (exe.empty()) return Fail("mosquitto is not installed (scripts/setup installs it)");
  auto passwdTool = proc::LookPath("mosquitto_passwd");
  if (!passwdTool) return Fail("mosquitto_passwd is not installed (scripts/setup installs it)");

  std::unique_ptr<Mosquitto> m(new Mosquitto());
  auto dir = fs::MakeTempDir(test::TempRoot(), "mosquitto-");
  if (!dir) return Fail(dir.error());
  // Set before anything is written, so that each later failure removes the folder through the
  // destructor.
  m->dir_ = *dir;
  m->cert_ = test::MakeCert(opts.serial);
  if (auto w = fs::WriteFile(m->dir_ + "/cert.pem", m->cert_.certPEM); !w) return Fail(w.error());
  if (auto w = fs::WriteFile(m->dir_ + "/key.pem", m->cert_.keyPEM); !w) return Fail(w.error());
  // -c creates the file and -b takes the password from the arguments, so the tool does not prompt
  // for it.
  auto pw = proc::Run(base::Context::Background(),
                      {.path = *passwdTool,
                       .args = {"-b", "-c", m->dir_ + "/passwd", "bblp", opts.accessCode},
                       .stdoutMode = proc::Out::Capture,
                       .stderrMode = proc::Out::Capture},
                      std::chrono::seconds(20));
  if (!pw || !pw->exit.Ok()) return Fail("mosquitto_passwd failed");
  if (!opts.acl.empty())
    if (auto w = fs::WriteFile(m->dir_ + "/acl", opts.acl); !w) return Fail(w.error());

  // Another program can take a port between FreePort and the launch, so each of the five attempts
  // picks new ones.
  for (int attempt = 0; attempt < 5; attempt++) {
    m->tlsPort_ = FreePort();
    m->plainPort_ = FreePort();
    // Order matters here: with per_listener_settings, the password, anonymous and ACL lines belong
    // to the listener above them, and opts.extra stands before the first listener to stay global.
    // Started as root, mosquitto would otherwise switch to an unprivileged user, who may be unable
    // to read the key in this folder.
    std::string conf = fmt::format(
        "per_listener_settings true\npersistence false\nlog_dest stderr\nlog_type error\nlog_type warning\n"
        "log_type notice\nlog_type information\n{}{}"
        "listener {} 127.0.0.1\ncertfile {}/cert.pem\nkeyfile {}/key.pem\npassword_file {}/passwd\n"
        "allow_anonymous false\n{}"
        "listener {} 127.0.0.1\nallow_anonymous true\n",
        ::geteuid() == 0 ? "user root\n" : "", opts.extra, m->tlsPort_, m->dir_, m->dir_, m->dir_,
        opts.acl.empty() ? "" : fmt::format("acl_file {}/acl\n", m->dir_), m->plainPort_);
    if (auto w = fs::WriteFile(m->dir_ + "/mosquitto.conf", conf); !w) return Fail(w.error());
    auto p = proc::Process::Start({.path = exe,
                                   .args = {"-c", m->dir_ + "/mosquitto.conf"},
                                   .stdoutMode = proc::Out::Tail,
                                   .stderrMode = proc::Out::Tail});
    if (!p) return Fail(p.error());
    m->proc_ = std::move(*p);
    // The ports were free a moment ago, yet another program may have taken
    // one since: a port that accepts may be someone else's. mosquitto says it
    // is running only once it holds all its listeners.
    auto until = base::Clock::now() + std::chrono::seconds(10);
    // A broker that exits early, for instance because a port was taken, ends the wait at once
    // instead of after 10 seconds.
    while (base::Clock::now() < until && !m->proc_->Exited().IsClosed()) {
      if (m->proc_->Stderr().find(" running\n") != std::string::npos && accepts(m->tlsPort_) && accepts(m->plainPort_))
        return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Ends this attempt's process before the next one rewrites the settings and replaces proc_.
    m->proc_->Stop(kGrace);
  }
  return Fail("mosquitto did not start: " + (m->proc_ ? m->proc_->Stderr() : std::string()));
}

Mosquitto::~Mosquitto() {
  if (proc_) {
    proc_->SignalGroup(SIGCONT);  // a paused broker cannot act on SIGTERM
    proc_->Stop(kGrace);
  }
  if (!dir_.empty()) (void)fs::RemoveAll(dir_);
}

void Mosquitto::Pause() { proc_->SignalGroup(SIGSTOP); }
void Mosquitto::Resume() { proc_->SignalGroup(SIGCONT); }
std::string Mosquitto::Log() const { return proc_ ? proc_->Stderr() : ""; }

}  // namespace ovrin::printer
