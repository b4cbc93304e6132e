#include "internal/bambu/ftps.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/errtext.h"
#include "internal/base/text.h"

namespace ovrin::bambu {

using base::Clock;
using base::Fail;

namespace {

constexpr size_t kMaxLine = 8192;
constexpr size_t kMaxReply = 64 * 1024;
constexpr size_t kPiece = 256 * 1024;

// A text from the printer's storage, for an error text.
std::string outside(std::string_view s) { return base::errtext::Quote(s); }

Error wrap(const std::string& what, const Error& why) { return Error(what + ": " + why.Text(), why); }

struct Reply {
  int code = 0;
  std::string text;  // after the code; the lines of a multi-line reply joined by line feeds
  Error error() const { return Error(fmt::format("{:03d} {}", code, outside(text))); }
};

}  // namespace

// The control conversation: commands out, replies in, each within a limit.
class FtpsSession::Control {
 public:
  Control(net::Stream& s, Duration limit) : s_(s), limit_(limit) {}

  Result<void> send(const std::string& command) {
    s_.SetWriteDeadline(Clock::now() + limit_);
    return s_.Write(command + "\r\n");
  }

  Result<Reply> reply() {
    s_.SetReadDeadline(Clock::now() + limit_);
    auto first = line();
    if (!first) return Fail(first.error());
    Reply r;
    auto code = [](const std::string& l) {
      if (l.size() < 3) return -1;
      for (int i = 0; i < 3; i++)
        if (l[size_t(i)] < '0' || l[size_t(i)] > '9') return -1;
      return (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
    };
    r.code = code(*first);
    if (r.code < 100 || (first->size() > 3 && (*first)[3] != ' ' && (*first)[3] != '-'))
      return Fail("short response: " + outside(*first));
    r.text = first->size() > 4 ? first->substr(4) : "";
    if (first->size() > 3 && (*first)[3] == '-') {
      // A multi-line reply ends with the line that starts with the same code and a blank.
      const std::string end = first->substr(0, 3) + " ";
      for (;;) {
        auto l = line();
        if (!l) return Fail(l.error());
        bool last = base::StartsWith(*l, end);
        r.text += "\n" + (last ? l->substr(4) : *l);
        if (r.text.size() > kMaxReply) return Fail("a reply longer than 64 KiB");
        if (last) break;
      }
    }
    return r;
  }

  // Sends command (unless empty: the greeting) and reads its reply, which
  // must carry code.
  Result<Reply> step(const std::string& command, int code) {
    if (!command.empty())
      if (auto w = send(command); !w) return Fail(w.error());
    auto r = reply();
    if (!r) return Fail(r.error());
    if (r->code != code) return Fail(r->error());
    return r;
  }

 private:
  Result<std::string> line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      if (buf_.size() > kMaxLine) return Fail("a reply line longer than 8 KiB");
      char chunk[4096];
      auto n = s_.Read(chunk, sizeof chunk);
      if (!n) return Fail(n.error());
      buf_.append(chunk, *n);
    }
  }

  net::Stream& s_;
  Duration limit_;
  std::string buf_;
};

FtpsSession::~FtpsSession() = default;

Result<std::unique_ptr<FtpsSession>> FtpsSession::Open(const base::Context& ctx, const Printer& printer,
                                                       const Network& net, Limits limits) {
  std::unique_ptr<FtpsSession> s(new FtpsSession());
  s->printer_ = printer;
  s->net_ = net;
  s->limits_ = limits;
  s->tls_ = tlsConfig(printer.Serial, printer.CertPin, nullptr);
  auto conn = net::DialTls(ctx, printer.Host, net.ftpsPort, s->tls_, limits.dial);
  if (!conn) return Fail(wrap("the printer's storage cannot be reached", conn.error()));
  s->conn_ = std::move(*conn);
  s->cancel_ = net::CancelOnDone(ctx, *s->conn_);
  s->control_ = std::make_unique<Control>(*s->conn_, limits.reply);
  if (auto g = s->control_->step("", 220); !g)
    return Fail(wrap("the printer's storage answered the greeting", g.error()));
  return s;
}

Result<void> FtpsSession::Login() {
  if (auto u = control_->step("USER bblp", 331); !u)
    return Fail(wrap("the printer's storage answered USER", u.error()));
  // The access code goes out only here, and is never part of an error text.
  if (!control_->step("PASS " + printer_.AccessCode, 230)) return Fail("the printer's storage refused the access code");
  for (const char* command : {"PBSZ 0", "PROT P", "TYPE I"}) {
    if (auto r = control_->step(command, 200); !r) {
      std::string word(command, std::strchr(command, ' '));
      return Fail(wrap("the printer's storage answered " + word, r.error()));
    }
  }
  return base::Ok();
}

// The data port of the PASV reply. The address in it is ignored: the data
// connection goes to the printer's own host.
Result<int> FtpsSession::passive() {
  auto r = control_->step("PASV", 227);
  if (!r) return Fail(wrap("the printer's storage answered PASV", r.error()));
  static const RE2 sixNumbers(R"((\d+),(\d+),(\d+),(\d+),(\d+),(\d+))");
  std::string a, b, c, d, hi, lo;
  std::string text = fmt::format("{} {}", r->code, r->text);
  if (!RE2::PartialMatch(text, sixNumbers, &a, &b, &c, &d, &hi, &lo) || hi.size() > 5 || lo.size() > 5)
    return Fail("the printer's storage gave no address: " + outside(text));
  int port = std::stoi(hi) * 256 + std::stoi(lo);
  if (port <= 0 || port > 65535) return Fail("the printer's storage gave no address: " + outside(text));
  return port;
}

Result<std::optional<Error>> FtpsSession::Store(const base::Context& ctx, const File& file,
                                                const std::string& remoteName) {
  auto port = passive();
  if (!port) return Fail(port.error());
  auto raw = net::Conn::Dial(ctx, printer_.Host, std::to_string(*port), limits_.dial);
  if (!raw) return Fail(wrap("the printer's storage could not be reached for the file", raw.error()));
  auto stor = control_->send("STOR " + remoteName);
  auto started = stor ? control_->reply() : Result<Reply>(Fail(stor.error()));
  if (!started) return Fail(wrap("the printer would not take the file", started.error()));
  if (started->code < 100 || started->code > 199)
    return Fail(wrap("the printer would not take the file", started->error()));

  // The control connection's session, under the key that DialTls gave it.
  const std::string key =
      tls_->ServerName().empty() ? net::JoinHostPort(printer_.Host, net_.ftpsPort) : tls_->ServerName();
  auto data = net::TlsConn::Client(ctx, std::move(*raw), tls_, key);
  if (!data) return Fail(wrap("the printer's storage refused the file's connection", data.error()));
  {
    auto stop = net::CancelOnDone(ctx, **data);
    std::string piece(kPiece, '\0');
    for (;;) {
      ssize_t n = ::read(file.fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error why(fmt::format("read {}: {}", file.path, std::strerror(errno)));
        return Fail(wrap("sending the file stopped", why));
      }
      if (n == 0) break;
      (*data)->SetWriteDeadline(Clock::now() + limits_.reply);
      if (auto w = (*data)->Write(std::string_view(piece.data(), size_t(n))); !w)
        return Fail(wrap("sending the file stopped", ctx.Err() ? *ctx.Err() : w.error()));
    }
    // A proper TLS goodbye before the socket closes: unread session tickets
    // in our receive buffer would otherwise make the close a reset, and the
    // printer could lose the end of the file.
    if (auto closed = (*data)->Shutdown(limits_.shutdown); !closed) return Fail(closed.error());
  }
  data->reset();

  auto done = control_->reply();
  if (!done) return std::optional<Error>(done.error());
  if (done->code != 226) return std::optional<Error>(done->error());
  return std::optional<Error>();
}

Result<std::string> FtpsSession::Size(const std::string& remoteName) {
  auto r = control_->step("SIZE " + remoteName, 213);
  if (!r) return Fail(r.error());
  return std::string(base::TrimSpace(r->text));
}

void FtpsSession::Quit() { (void)control_->send("QUIT"); }

}  // namespace ovrin::bambu
