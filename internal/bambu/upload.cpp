#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/bambu/print.h"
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

struct Reply {
  int code = 0;
  std::string text;  // after the code; the lines of a multi-line reply joined by line feeds
  Error error() const { return Error(fmt::format("{:03d} {}", code, outside(text))); }
};

// The control conversation: commands out, replies in, each reply within a limit.
class Control {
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

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<void> Watcher::Upload(const base::Context& ctx, const std::string& path, const std::string& remoteName) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  const int64_t size = st.st_size;

  const Network& net = opts_.net;
  auto settings = tlsConfig(printer_.Serial, printer_.CertPin, nullptr);
  const std::string key = printer_.Serial.empty() ? net::JoinHostPort(printer_.Host, net.ftpsPort) : printer_.Serial;
  auto control = net::DialTls(ctx, printer_.Host, net.ftpsPort, settings, net.dialLimit);
  if (!control) return Fail(Error("the printer's storage cannot be reached: " + control.error().Text(), control.error()));
  auto stopControl = net::CancelOnDone(ctx, **control);
  Control c(**control, opts_.storageLimit);

  struct Step {
    const char* command;  // nullptr: the greeting
    const char* word;
    int code;
  } steps[] = {{nullptr, "the greeting", 220}, {"USER bblp", "USER", 331}, {"PASS", "PASS", 230},
               {"PBSZ 0", "PBSZ", 200},        {"PROT P", "PROT", 200},    {"TYPE I", "TYPE", 200},
               {"PASV", "PASV", 227}};
  Reply pasv;
  for (auto& s : steps) {
    const bool pass = std::string_view(s.word) == "PASS";
    auto failed = [&](const Error& why) {
      if (pass) return Error("the printer's storage refused the access code");
      return Error(fmt::format("the printer's storage answered {}: {}", s.word, why.Text()), why);
    };
    if (s.command) {
      // The access code goes out only here, and is never part of an error text.
      auto w = c.send(pass ? "PASS " + printer_.AccessCode : s.command);
      if (!w) return Fail(failed(w.error()));
    }
    auto r = c.reply();
    if (!r) return Fail(failed(r.error()));
    if (r->code != s.code) return Fail(failed(r->error()));
    pasv = *r;
  }

  // The address in the answer is ignored: the data connection goes to the
  // printer's own host.
  static const RE2 sixNumbers(R"((\d+),(\d+),(\d+),(\d+),(\d+),(\d+))");
  std::string a, b, cc, d, hi, lo;
  std::string pasvLine = fmt::format("{} {}", pasv.code, pasv.text);
  if (!RE2::PartialMatch(pasvLine, sixNumbers, &a, &b, &cc, &d, &hi, &lo) || hi.size() > 5 || lo.size() > 5)
    return Fail("the printer's storage gave no address: " + outside(pasvLine));
  int port = std::stoi(hi) * 256 + std::stoi(lo);
  if (port <= 0 || port > 65535)
    return Fail("the printer's storage gave no address: " + outside(pasvLine));

  auto raw = net::Conn::Dial(ctx, printer_.Host, std::to_string(port), net.dialLimit);
  if (!raw)
    return Fail(Error("the printer's storage could not be reached for the file: " + raw.error().Text(), raw.error()));
  if (auto w = c.send("STOR " + remoteName); !w)
    return Fail(Error("the printer would not take the file: " + w.error().Text(), w.error()));
  auto stor = c.reply();
  if (!stor) return Fail(Error("the printer would not take the file: " + stor.error().Text(), stor.error()));
  if (stor->code < 100 || stor->code > 199) {
    Error why = stor->error();
    return Fail(Error("the printer would not take the file: " + why.Text(), why));
  }

  auto data = net::TlsConn::Client(ctx, std::move(*raw), settings, key);
  if (!data)
    return Fail(Error("the printer's storage refused the file's connection: " + data.error().Text(), data.error()));
  auto stopData = net::CancelOnDone(ctx, **data);
  {
    std::string piece(kPiece, '\0');
    for (;;) {
      ssize_t n = ::read(file.fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error why(fmt::format("read {}: {}", path, std::strerror(errno)));
        return Fail(Error("sending the file stopped: " + why.Text(), why));
      }
      if (n == 0) break;
      (*data)->SetWriteDeadline(Clock::now() + opts_.storageLimit);
      if (auto w = (*data)->Write(std::string_view(piece.data(), size_t(n))); !w) {
        Error why = ctx.Err() ? *ctx.Err() : w.error();
        return Fail(Error("sending the file stopped: " + why.Text(), why));
      }
    }
  }
  // A proper TLS goodbye before the socket closes: unread session tickets
  // in our receive buffer would otherwise make the close a reset, and the
  // printer could lose the end of the file.
  auto closed = (*data)->Shutdown(opts_.shutdownLimit);
  stopData.Release();
  data->reset();
  if (!closed) return Fail(closed.error());

  std::optional<Error> transfer;
  if (auto done = c.reply(); !done)
    transfer = done.error();
  else if (done->code != 226)
    transfer = done->error();

  auto sizeFailed = [&](const Error& why) {
    if (transfer) return *transfer;
    return Error("the printer could not say whether the whole file arrived: " + why.Text(), why);
  };
  if (auto w = c.send("SIZE " + remoteName); !w) return Fail(sizeFailed(w.error()));
  auto sz = c.reply();
  if (!sz) return Fail(sizeFailed(sz.error()));
  if (sz->code != 213) return Fail(sizeFailed(sz->error()));
  std::string held(base::TrimSpace(sz->text));
  if (held != std::to_string(size))
    return Fail(fmt::format("the printer holds {} bytes of the file, not {}",
                            !held.empty() && held.size() <= 20 && held.find_first_not_of("0123456789") == std::string::npos
                                ? held
                                : outside(held),
                            size));
  (void)c.send("QUIT");
  return base::Ok();
}

}  // namespace ovrin::bambu
