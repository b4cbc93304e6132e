/*
 * Performs one HTTP request and answer over a unix socket under a single deadline. PostToSocket
 * derives that deadline from the request's timeout and the context; Conn then connects and sends,
 * and Reader pulls bytes through Conn::Fill while it parses the head and the body. Conn turns a
 * would-block result into a wait that ends with the deadline or the context, so both limits cover
 * connecting, sending and reading alike. Reader collects what arrives in one growing buffer with a
 * read position, and the header and body limits bound how much it takes in.
 */
#include "internal/githubcred/socket_post.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "internal/base/errtext.h"
#include "internal/base/platform.h"
#include "internal/base/poll.h"
#include "internal/base/text.h"

namespace ovrin::githubcred {

namespace {

using base::Clock;
using base::Error;
using base::Fail;
using base::Result;

constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxChunkLine = 1024;  // a chunk's size line with its extensions

Error unreadable() { return Error(std::string(kUnreadableAnswer)); }

// The socket, the time limit and the end of the context, for one exchange.
class Conn {
 public:
  // ctx and path are kept as references, so both must outlive the connection. ctxLimits says that
  // the deadline came from ctx and not from the request's timeout, which decides the error's
  // wording in wait.
  Conn(const base::Context& ctx, const std::string& path, Clock::time_point deadline, bool ctxLimits)
      : ctx_(ctx), path_(path), deadline_(deadline), ctxLimits_(ctxLimits) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> Connect() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for a closing zero: 107 bytes at most where sun_path has 108, as on
    // Linux. addr starts zeroed, so the copy below needs no terminator of its own. An empty path
    // is refused here too.
    if (path_.empty() || path_.size() >= sizeof addr.sun_path) return Fail(failure("the socket path is too long"));
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    fd_ = base::platform::Socket(AF_UNIX, true);
    if (fd_ < 0) return Fail(failure(fmt::format("socket: {}", std::strerror(errno))));
    for (;;) {
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return base::Ok();
      if (errno == EINTR) continue;
      // A full backlog: a unix socket cannot be waited on for that, so try
      // again shortly.
      if (errno != EAGAIN) return Fail(failure(fmt::format("connect: {}", std::strerror(errno))));
      if (auto w = wait(-1, 0, std::chrono::milliseconds(5)); !w) return w;
    }
  }

  Result<void> Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = base::platform::Send(fd_, data.data(), data.size());
      if (n >= 0) {
        // One send may take just part of the data; the rest goes out on the next round.
        data.remove_prefix(size_t(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(failure(fmt::format("write: {}", std::strerror(errno))));
      if (auto w = wait(fd_, POLLOUT); !w) return w;
    }
    return base::Ok();
  }

  // Appends what arrives next to buf; false at the end of the answer.
  Result<bool> Fill(std::string& buf) {
    char chunk[kReadChunk];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, size_t(n));
        return true;
      }
      // The peer closing is no error at this level: Reader decides whether the answer was allowed
      // to end here.
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(failure(fmt::format("read: {}", std::strerror(errno))));
      if (auto w = wait(fd_, POLLIN); !w) return Fail(w.error());
    }
  }

 private:
  Error failure(std::string_view why) const {
    return Error(fmt::format("bridge {}: {}", base::errtext::Quote(path_), why));
  }

  // Waits until fd is ready for events (or, with fd < 0, for at most pause),
  // within the time limit and while ctx lives.
  Result<void> wait(int fd, short events, base::Duration pause = base::kForever) {
    const auto now = Clock::now();
    // With 20 s left, a 5 ms pause polls until now + 5 ms; with 3 ms left it counts as no pause,
    // and the poll runs to the deadline.
    const bool paused = pause < deadline_ - now;
    auto ready = base::Poll(fd, events, ctx_, paused ? now + pause : deadline_);
    if (ready) return base::Ok();
    // Checked before the kind of poll failure, so an ended context is reported as such. Its error
    // is wrapped so that callers can test for it with base::Is.
    if (auto err = ctx_.Err()) return Fail(Error(failure(err->Text()).Text(), *err));
    if (!base::Is(ready.error(), base::DeadlineExceeded())) return Fail(failure(ready.error().Text()));
    // A pause that ran out is a success, and Connect tries again.
    if (paused && Clock::now() < deadline_) return base::Ok();
    // The deadline passed before ctx itself reported an error. The text tells whose limit it was,
    // and both forms wrap DeadlineExceeded().
    if (ctxLimits_) return Fail(Error(failure(base::DeadlineExceeded().Text()).Text(), base::DeadlineExceeded()));
    return Fail(Error(failure("no answer within the time limit").Text(), base::DeadlineExceeded()));
  }

  const base::Context& ctx_;
  const std::string& path_;
  Clock::time_point deadline_;
  bool ctxLimits_;
  int fd_ = -1;
};

// Reads the answer from the connection into buf, parsing as it goes.
class Reader {
 public:
  Reader(Conn& conn, const SocketPost& req) : conn_(conn), req_(req) {}

  Result<base::http::Response> Read() {
    base::http::Response resp;
    for (;;) {
      // resp is filled anew for each head while pos_ keeps advancing, so interim answers share one
      // header allowance and cannot go on without end.
      auto head = readHead(resp);
      if (!head) return Fail(head.error());
      // Interim answers carry no body; the final one follows.
      if (resp.status >= 200 || resp.status == 101) break;
    }
    // 101 hands the connection over to another protocol, so no HTTP body can follow it.
    if (resp.status < 200) return Fail(unreadable());
    // The standard phrase replaces the received one, which stays when StatusText has none for the
    // code.
    if (auto std = base::http::StatusText(resp.status); !std.empty()) resp.reason = std;
    if (auto body = readBody(resp); !body) return Fail(body.error());
    return resp;
  }

 private:
  // Makes at least n bytes available after pos_; false when the answer ends first.
  Result<bool> have(size_t n) {
    // pos_ never passes the end of buf_, so the subtraction cannot wrap.
    while (buf_.size() - pos_ < n) {
      auto more = conn_.Fill(buf_);
      if (!more) return Fail(more.error());
      if (!*more) return false;
    }
    return true;
  }

  // The next line ending in CRLF (without it), at most limit bytes long.
  Result<std::string_view> line(size_t limit) {
    // The view returned points into buf_, so callers must be done with it before the next read,
    // which may move the buffer.
    size_t from = pos_;
    for (;;) {
      size_t end = buf_.find("\r\n", from);
      if (end != std::string::npos) {
        if (end - pos_ > limit) return Fail(unreadable());
        std::string_view l(buf_.data() + pos_, end - pos_);
        // The search stops at the first CRLF, so a lone CR or LF can still sit inside the line;
        // such a line is refused.
        if (l.find_first_of("\r\n") != std::string_view::npos) return Fail(unreadable());
        pos_ = end + 2;
        return l;
      }
      // (A CR may be waiting for its LF.)
      if (buf_.size() - pos_ > limit + 1) return Fail(unreadable());
      // Resumes one byte back, where a CR may end the buffer. With "HTTP/1.1 200 OK" and its CR
      // read, 16 bytes, the search goes on from 15 and finds the pair once the LF arrives. Adding
      // 1 to pos_ first keeps the result from falling below pos_ or wrapping on an empty buffer.
      from = std::max(buf_.size(), pos_ + 1) - 1;
      auto more = conn_.Fill(buf_);
      if (!more) return Fail(more.error());
      if (!*more) return Fail(unreadable());
    }
  }

  static bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
      // strchr also matches the string's closing zero, so a zero byte has to be ruled out first.
      if (!std::isalnum(c) && (c == 0 || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)) return false;
    }
    return true;
  }

  // Takes digits alone, with no sign or blanks. The cap of 15 digits keeps the value below 10^15,
  // so a 64-bit size_t cannot overflow.
  static std::optional<size_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 15) return std::nullopt;
    size_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + size_t(c - '0');
    }
    return v;
  }

  // The status line and the headers up to the empty line.
  Result<void> readHead(base::http::Response& resp) {
    auto status = line(room());
    if (!status) return Fail(status.error());
    std::string_view s = *status;
    // "HTTP/1.1 200 OK", the reason possibly empty or left out.
    if (s.size() < 12 || s.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(s[7])) ||
        s[8] != ' ' || (s.size() > 12 && s[12] != ' ')) {
      return Fail(unreadable());
    }
    // The code sits at indexes 9 to 11 and the reason, if there is one, starts at 13. The lower
    // bound refuses codes such as 099.
    auto code = decimal(s.substr(9, 3));
    if (!code || *code < 100) return Fail(unreadable());
    resp.status = int(*code);
    resp.reason = s.size() > 13 ? std::string(s.substr(13)) : "";
    // Drops the headers of an interim answer, which must not influence how the final body is
    // framed.
    resp.headers.clear();
    for (;;) {
      // When the allowance is used up the limit is 0, which still lets the closing empty line
      // through.
      auto l = line(room());
      if (!l) return Fail(l.error());
      if (l->empty()) return base::Ok();
      auto colon = l->find(':');
      if (colon == std::string_view::npos || !isToken(l->substr(0, colon))) return Fail(unreadable());
      std::string_view value = l->substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      resp.headers.emplace_back(std::string(l->substr(0, colon)), std::string(value));
    }
  }

  // What is left of the header allowance.
  size_t room() const { return pos_ < req_.maxHeader ? req_.maxHeader - pos_ : 0; }

  Result<void> readBody(base::http::Response& resp) {
    std::optional<size_t> length;
    bool chunked = false;
    for (auto& [name, value] : resp.headers) {
      if (base::EqualFoldASCII(name, "Content-Length")) {
        auto n = decimal(value);
        // A repeated Content-Length is accepted as long as the values agree.
        if (!n || (length && *length != *n)) return Fail(unreadable());
        length = n;
      } else if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
        // Only a single "chunked" is understood; a list such as "gzip, chunked" is refused.
        if (chunked || !base::EqualFoldASCII(value, "chunked")) return Fail(unreadable());
        chunked = true;
      }
    }
    // Both framings at once make the answer's length ambiguous.
    if (chunked && length) return Fail(unreadable());
    // These statuses have no body, whatever length the headers give.
    if (resp.status == 204 || resp.status == 304) return base::Ok();
    if (chunked) return readChunked(resp);
    if (length) {
      // With a limit of 16384, a length of 20000 reads 16384 bytes and sets cut; the other 3616
      // are not waited for.
      size_t want = std::min(*length, req_.maxBody);
      auto got = have(want);
      if (!got) return Fail(got.error());
      if (!*got) return Fail(unreadable());
      resp.body.assign(buf_, pos_, want);
      resp.cut = *length > want;
      return base::Ok();
    }
    // No framing: the body runs to the end of the connection.
    for (;;) {
      // It takes one byte over the limit to know that the body is longer. A body of exactly
      // maxBody bytes runs on to the end of the connection and is not marked as cut.
      if (buf_.size() - pos_ > req_.maxBody) {
        resp.body.assign(buf_, pos_, req_.maxBody);
        resp.cut = true;
        return base::Ok();
      }
      auto more = conn_.Fill(buf_);
      if (!more) return Fail(more.error());
      if (!*more) break;
    }
    resp.body.assign(buf_, pos_);
    return base::Ok();
  }

  Result<void> readChunked(base::http::Response& resp) {
    for (;;) {
      auto l = line(kMaxChunkLine);
      if (!l) return Fail(l.error());
      std::string_view hex = l->substr(0, l->find(';'));
      while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
      // 15 hex digits are 60 bits, so the sum below cannot overflow a 64-bit size_t.
      if (hex.empty() || hex.size() > 15) return Fail(unreadable());
      size_t size = 0;
      for (char c : hex) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return Fail(unreadable());
        // "1a" gives 1 and then 1 * 16 + 10 = 26.
        size = size * 16 + size_t(d);
      }
      if (size == 0) break;
      // The body never grows past maxBody, so this cannot wrap. With 16000 of 16384 bytes filled,
      // a chunk of 1000 leaves room for 384: those are appended and the answer is cut. A chunk
      // that just fills the room is not a cut; a further one is.
      size_t room = req_.maxBody - resp.body.size();
      size_t want = std::min(size, room);
      auto got = have(want);
      if (!got) return Fail(got.error());
      if (!*got) return Fail(unreadable());
      resp.body.append(buf_, pos_, want);
      pos_ += want;
      if (size > room) {
        resp.cut = true;
        return base::Ok();
      }
      // Chunk data is followed by a CRLF that its size does not count; a limit of 0 accepts
      // nothing before it.
      auto end = line(0);
      if (!end) return Fail(end.error());
      if (!end->empty()) return Fail(unreadable());
    }
    // Trailers, ignored, up to the empty line.
    size_t start = pos_;
    for (;;) {
      // Trailers get an allowance of their own, counted from the last chunk's size line, because
      // pos_ already includes the body.
      size_t used = pos_ - start;
      auto l = line(used < req_.maxHeader ? req_.maxHeader - used : 0);
      if (!l) return Fail(l.error());
      if (l->empty()) return base::Ok();
      if (l->find(':') == std::string_view::npos) return Fail(unreadable());
    }
  }

  Conn& conn_;
  const SocketPost& req_;
  // Bytes stay here after they are parsed; pos_ marks the first one not yet used.
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

Result<base::http::Response> PostToSocket(const base::Context& ctx, const SocketPost& req) {
  const base::Duration left = ctx.Remaining();
  if (auto err = ctx.Err())
    return Fail(Error(fmt::format("bridge {}: {}", base::errtext::Quote(req.socketPath), err->Text()), *err));
  const base::Duration limit = std::min(req.timeout, left);
  const Clock::time_point now = Clock::now();
  // Compares before adding, because now plus a very long limit would overflow the clock; such a
  // limit becomes the latest time there is.
  const Clock::time_point deadline = limit < Clock::time_point::max() - now ? now + limit : Clock::time_point::max();
  // With 5 s left in ctx and a 20 s timeout the deadline is 5 s away and counts as ctx's; with 30
  // s left it is the request's own.
  Conn conn(ctx, req.socketPath, deadline, left < req.timeout);
  if (auto c = conn.Connect(); !c) return Fail(c.error());
  std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: unix\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      req.target, req.contentType, req.body.size());
  // Content-Length above counts the same bytes that are appended here, so the server knows where
  // the request ends while the connection stays open for the answer.
  if (auto s = conn.Send(head + req.body); !s) return Fail(s.error());
  return Reader(conn, req).Read();
}

}  // namespace ovrin::githubcred
