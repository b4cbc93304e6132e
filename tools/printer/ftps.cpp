/*
 * Runs a small FTPS storage server on loopback for tests, with faults switched on through its
 * options. Start prepares the folder, certificate and control listener, then serve accepts clients
 * on one thread and gives each connection a thread for its handshake and its session. A session
 * reads one command at a time and carries out a transfer inline, so the next command waits until
 * the transfer has ended. Sessions share the counters and the list of open streams, which the
 * destructor uses to end them before it joins the threads.
 */
#include "tools/printer/ftps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/cleanup.h"
#include "internal/base/fs.h"
#include "internal/base/mutex.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::printer {

using namespace std::chrono_literals;

namespace {

struct Lines {
  explicit Lines(net::Stream& s) : s(s) {}
  std::optional<std::string> read() {
    // Bytes past the first line end stay in buf for the next call: after "USER bblp\r\nPA"
    // arrives, this returns "USER bblp" and keeps "PA". A failed read, 30 seconds of silence
    // included, or more than 8192 bytes without a line end gives nothing, which ends the session.
    for (;;) {
      size_t nl = buf.find("\r\n");
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return l;
      }
      if (buf.size() > 8192) return std::nullopt;
      char chunk[1024];
      s.SetReadDeadline(base::Clock::now() + 30s);
      auto n = s.Read(chunk, sizeof chunk);
      if (!n) return std::nullopt;
      buf.append(chunk, *n);
    }
  }
  bool write(const std::string& line) {
    s.SetWriteDeadline(base::Clock::now() + 30s);
    return bool(s.Write(line + "\r\n"));
  }
  net::Stream& s;
  std::string buf;
};

}  // namespace

base::Result<std::unique_ptr<FtpsPeer>> FtpsPeer::Start(FtpsOptions opts) {
  std::unique_ptr<FtpsPeer> p(new FtpsPeer());
  if (opts.folder.empty()) {
    auto dir = base::fs::MakeTempDir(test::TempRoot(), "ftps-");
    if (!dir) return base::Fail(dir.error());
    opts.folder = *dir;
    p->ownFolder_ = true;
  }
  p->opts_ = std::move(opts);
  // An empty pin means that the caller gave no certificate, so one is made for the serial.
  p->cert_ = p->opts_.cert.pin.empty() ? test::MakeCert(p->opts_.serial) : p->opts_.cert;
  auto tls = net::TlsConfig::Server(p->cert_.certPEM, p->cert_.keyPEM);
  if (!tls) return base::Fail(tls.error());
  p->tls_ = *tls;
  auto l = net::Listener::Listen("127.0.0.1", "0");
  if (!l) return base::Fail(l.error());
  p->control_ = std::move(*l);
  p->threads_.Go([raw = p.get()] { raw->serve(); });
  return p;
}

FtpsPeer::~FtpsPeer() {
  // stop_ must close before the sweep below: a session that registers after the sweep then sees
  // the signal and leaves, instead of holding up Wait.
  stop_.Close();
  control_->Close();
  {
    base::MutexLock l(mu_);
    for (auto* s : open_) s->Close();
  }
  threads_.Wait();
  // Only after the join, since sessions write into this folder; a folder the caller named is kept.
  if (ownFolder_) (void)base::fs::RemoveAll(opts_.folder);
}

void FtpsPeer::serve() {
  while (!stop_.IsClosed()) {
    auto c = control_->Accept(60s);
    if (!c) {
      // A timeout only means that nobody connected within 60 seconds; any other error ends
      // accepting.
      if (base::Is(c.error(), net::Timeout())) continue;
      return;
    }
    // The shared_ptr keeps the lambda copyable, which capturing the unique_ptr itself would not.
    auto held = std::make_shared<std::unique_ptr<net::Conn>>(std::move(*c));
    threads_.Go([this, held] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      auto t = net::TlsConn::Accept(ctx, std::move(*held), tls_);
      cancel();
      if (t) session(std::move(*t));
    });
  }
}

void FtpsPeer::session(std::unique_ptr<net::TlsConn> c) {
  {
    base::MutexLock l(mu_);
    if (stop_.IsClosed()) return;
    open_.push_back(c.get());
  }
  // Locals are destroyed before parameters, so the pointer leaves open_ while the connection still
  // exists.
  base::Cleanup forget([this, s = c.get()] {
    base::MutexLock l(mu_);
    std::erase(open_, s);
  });

  Lines ctl(*c);
  ctl.write("220 Printer storage ready.");
  bool user = false, in = false;
  std::unique_ptr<net::Listener> pasv;
  while (auto line = ctl.read()) {
    std::string word = line->substr(0, line->find(' '));
    std::string arg = line->size() > word.size() + 1 ? line->substr(word.size() + 1) : "";
    // Checked before the login rules, so even USER can be answered with garbage; the command
    // itself then has no effect.
    if (!opts_.garbageFor.empty() && word == opts_.garbageFor) {
      ctl.write("garbage \x01 here");
      continue;
    }
    if (word == "USER") {
      user = arg == "bblp";
      ctl.write(user ? "331 Password required." : "530 Not this user.");
    } else if (word == "PASS") {
      in = user && arg == opts_.accessCode;
      ctl.write(in ? "230 Logged in." : "530 Login incorrect.");
    } else if (!in && word != "QUIT") {
      ctl.write("530 Please log in.");
    } else if (word == "PBSZ" || word == "PROT" || word == "TYPE") {
      ctl.write("200 OK.");
    } else if (word == "PWD") {
      ctl.write("257 \"/\" is the current folder.");
    } else if (word == "PASV" || word == "EPSV") {
      auto l = net::Listener::Listen("127.0.0.1", "0");
      if (!l) {
        ctl.write("425 No data port.");
        continue;
      }
      pasv = std::move(*l);
      // EPSV names only the port, so pasvAddress matters for PASV alone. PASV splits the port into
      // two bytes: 50000 is sent as 195,80, since 195 * 256 + 80 = 50000.
      if (word == "EPSV")
        ctl.write(fmt::format("229 Entering Extended Passive Mode (|||{}|).", pasv->Port()));
      else
        ctl.write(fmt::format("227 Entering Passive Mode ({},{},{}).", opts_.pasvAddress, pasv->Port() / 256,
                              pasv->Port() % 256));
    } else if (word == "STOR") {
      if (!pasv) {
        ctl.write("425 Use PASV first.");
        continue;
      }
      auto raw = pasv->Accept(10s);
      // Each passive listener serves one STOR, even a failed one; the client must ask for a new
      // port before the next.
      pasv.reset();
      if (!raw) {
        ctl.write("425 No data connection.");
        continue;
      }
      // Sent before the TLS handshake, for a client that starts TLS only once it has seen the 150.
      ctl.write("150 Ok to send data.");
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      auto data = net::TlsConn::Accept(ctx, std::move(*raw), tls_);
      cancel();
      if (!data) {
        ctl.write("522 TLS on the data connection failed.");
        continue;
      }
      if (!(*data)->Resumed()) {
        if (opts_.requireResume) {
          refused_++;
          (*data)->Close();
          ctl.write("522 Data connections must resume the TLS session of the control connection.");
          continue;
        }
      } else {
        resumed_++;
      }
      // Folders in the path are dropped: "/cache/a.3mf" is stored as "a.3mf". SIZE does the same
      // and so finds the file again.
      std::string name = arg.substr(arg.rfind('/') == std::string::npos ? 0 : arg.rfind('/') + 1);
      int fd = ::open((opts_.folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int64_t got = 0;
      char buf[64 * 1024];
      bool cut = false;
      for (;;) {
        (*data)->SetReadDeadline(base::Clock::now() + 30s);
        size_t want = sizeof buf;
        // Never reads past the limit: with cutAfter 100000 and full reads, want is 65536, then
        // 34464, then 0, which cuts. A file of exactly 100000 bytes is cut too, because the limit
        // is tested before the end of the data is seen.
        if (opts_.cutAfter >= 0) want = size_t(std::min<int64_t>(int64_t(want), opts_.cutAfter - got));
        if (want == 0) {
          cut = true;
          break;
        }
        auto n = (*data)->Read(buf, want);
        if (!n) break;
        if (fd >= 0 && ::write(fd, buf, *n) != ssize_t(*n)) break;
        got += int64_t(*n);
      }
      if (fd >= 0) ::close(fd);
      // Stored before the reply goes out, so a client that has the reply finds the final count in
      // Received.
      received_ = got;
      if (cut) {
        (*data)->Close();
        ctl.write("426 Connection closed; transfer aborted.");
        continue;
      }
      (void)(*data)->Shutdown(2s);
      data->reset();
      ctl.write(opts_.afterTransfer);
    } else if (word == "SIZE") {
      struct stat st {};
      std::string name = arg.substr(arg.rfind('/') == std::string::npos ? 0 : arg.rfind('/') + 1);
      if (::stat((opts_.folder + "/" + name).c_str(), &st) != 0)
        ctl.write("550 Could not get file size.");
      else
        ctl.write(fmt::format("213 {}", int64_t(st.st_size) + opts_.sizeDelta));
    } else if (word == "QUIT") {
      ctl.write("221 Goodbye.");
      return;
    } else {
      ctl.write("502 Command not implemented.");
    }
  }
}

}  // namespace ovrin::printer
