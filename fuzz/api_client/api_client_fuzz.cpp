// The service client as it meets the service's answers: the input is the
// body of an answer, served over real HTTP on 127.0.0.1 to each call that
// decodes one. Each call must give exactly what the wire records say the
// envelope {"data": ...} holds, or "Ovrin's answer was not understood: ..."
// with a short text; an error status must give the service's own message or
// the status line, whatever the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "fuzz/support.h"
#include "internal/api/api.h"
#include "internal/base/http.h"
#include "internal/base/mutex.h"
#include "internal/base/platform.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

namespace {

using namespace ovrin;
using api::json;

// A keep-alive HTTP/1.1 server on 127.0.0.1 that answers every request with
// the answer set last.
class Service {
 public:
  Service() {
    fd_ = base::platform::Socket(AF_INET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    OVRIN_CHECK(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
                    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0,
                "cannot listen");
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::jthread([this] { serve(); });
  }
  ~Service() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(fd_);
  }
  const std::string& URL() const { return url_; }

  void Answer(int status, std::string_view body) {
    std::string raw =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n", status, base::http::StatusText(status));
    if (status != 204)
      raw += fmt::format("Content-Length: {}\r\n\r\n", body.size()).append(body);
    else
      raw += "\r\n";
    base::MutexLock l(mu_);
    answer_ = std::move(raw);
  }

 private:
  struct conn {
    int fd;
    std::string in;
  };

  void serve() {
    while (!stop_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (auto& c : conns_) p.push_back({c.fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int c = base::platform::Accept(fd_);
        if (c >= 0) conns_.push_back({c, ""});
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        conn& c = conns_[i - 1];
        char buf[65536];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(buf, size_t(n));
        answerWhole(c);
      }
      std::erase_if(conns_, [](const conn& c) { return c.fd < 0; });
    }
  }

  // Answers each complete request in c.in.
  void answerWhole(conn& c) {
    for (;;) {
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      size_t length = 0;
      for (auto line : base::Split(std::string_view(c.in).substr(0, end), '\n')) {
        if (base::StartsWith(base::ToLowerASCII(line), "content-length:")) length = std::stoul(line.substr(15));
      }
      if (c.in.size() < end + 4 + length) return;
      c.in.erase(0, end + 4 + length);
      std::string raw;
      {
        base::MutexLock l(mu_);
        raw = answer_;
      }
      (void)base::proc::WriteAll(c.fd, raw);
    }
  }

  int fd_ = -1;
  std::string url_;
  base::Mutex mu_;
  std::string answer_ OVRIN_GUARDED_BY(mu_);
  std::vector<conn> conns_;  // the server's thread only
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

// What the envelope of a 2xx answer holds, or nothing when it is not JSON or
// not an object (or null).
std::optional<json> envelopeData(std::string_view body) {
  json env = json::parse(body, nullptr, false);
  if (env.is_discarded()) return std::nullopt;
  if (env.is_null()) return json(nullptr);
  if (!env.is_object()) return std::nullopt;
  auto it = env.find("data");
  return it == env.end() ? json(nullptr) : *it;
}

void notUnderstood(const base::Error& e, std::string_view call) {
  OVRIN_CHECK(base::StatusOf(e) == 0 && base::StartsWith(e.Text(), "Ovrin's answer was not understood: "),
              "{}: the error {} for an answer that cannot be read", call, fuzz::Show(e.Text()));
  OVRIN_CHECK(e.Text().size() <= 400 && base::IsValidUTF8(e.Text()), "{}: an error text of {} bytes", call,
              e.Text().size());
}

// The record the answer should give, or nothing when it must be refused.
template <class T>
std::optional<T> expected(const std::optional<json>& data) {
  if (!data) return std::nullopt;
  T v{};
  try {
    api::from_json(*data, v);
  } catch (const json::type_error&) {
    return std::nullopt;
  }
  return v;
}

template <class T>
void against(const base::Result<T>& got, const std::optional<T>& want, std::string_view call) {
  if (!want) {
    OVRIN_CHECK(!got, "{}: an answer that must be refused was taken", call);
    notUnderstood(got.error(), call);
    return;
  }
  OVRIN_CHECK(got, "{}: {}", call, got ? "" : got.error().Text());
  OVRIN_CHECK(*got == *want, "{}: the answer was read as another record", call);
}

void calls(const api::Client& c, std::string_view body) {
  auto ctx = base::Context::Background();
  auto data = envelopeData(body);

  auto task = c.Claim(ctx);
  auto wantTask = expected<api::Task>(data);
  if (data && data->is_null()) {
    // No task in a 200 answer: whether that is no task, a refusal or an empty
    // record is the client's choice; never a task with content.
    OVRIN_CHECK(!task || !*task || **task == api::Task{}, "Claim made up a task");
  } else if (!wantTask) {
    OVRIN_CHECK(!task, "Claim took an answer that must be refused");
    notUnderstood(task.error(), "Claim");
  } else {
    OVRIN_CHECK(task && *task && **task == *wantTask, "Claim read the task differently");
  }

  against(c.StartPairing(ctx, "studio-mac", "darwin/amd64"), expected<api::Pairing>(data), "StartPairing");
  against(c.GitHubToken(ctx, 7, "acme/widgets"), expected<api::GitHubToken>(data), "GitHubToken");
  against(c.Ask(ctx, "toolu_1:00", "Bash", "{}"), expected<api::Question>(data), "Ask");
  against(c.OpenRelay(ctx), expected<api::Relay>(data), "OpenRelay");
  against(c.ClaimTerminal(ctx, ".."), expected<api::AskedTerminal>(data), "ClaimTerminal");
  auto picture = expected<api::Picture>(data);
  against(c.Picture(ctx, 7, "Picture from screenshot", "\x89PNG"),
          picture ? std::optional<std::string>(picture->ID) : std::nullopt, "Picture");

  std::optional<std::vector<api::Approval>> approvals;
  if (data && (data->is_null() || data->is_array())) {
    approvals.emplace();
    for (const json& item : data->is_null() ? json::array() : *data) {
      auto a = expected<api::Approval>(item);
      if (!a) {
        approvals.reset();
        break;
      }
      approvals->push_back(*a);
    }
  }
  against(c.Approvals(ctx), approvals, "Approvals");

  std::optional<bool> stop;
  if (data && data->is_null()) stop = false;
  if (data && data->is_object()) {
    auto it = data->find("stop");
    if (it == data->end() || it->is_null())
      stop = false;
    else if (it->is_boolean())
      stop = it->get<bool>();
  }
  against(c.Progress(ctx, 7, "s", {}), stop, "Progress");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service service;
  std::string_view body = fuzz::Text(data, size);
  api::Client client(service.URL(), "rt_fuzz");
  client.timeout = std::chrono::seconds(10);

  service.Answer(200, body);
  calls(client, body);

  // Answers without data, and error answers.
  uint32_t h = 2166136261u;
  for (unsigned char ch : body) h = (h ^ ch) * 16777619u;
  const int statuses[] = {201, 202, 204, 400, 401, 403, 404, 409, 422, 429, 500, 502, 503};
  int status = statuses[h % std::size(statuses)];
  service.Answer(status, body);
  auto task = client.Claim(base::Context::Background());
  if (status == 202 || status == 204) {
    OVRIN_CHECK(task && !*task, "a {} answer gave a task", status);
  } else if (status == 201) {
    auto d = envelopeData(body);
    if (!(d && d->is_null()))
      OVRIN_CHECK(task.has_value() == expected<api::Task>(d).has_value(), "201 read differently");
  } else {
    OVRIN_CHECK(!task && base::StatusOf(task.error()) == status, "a {} answer gave {}", status,
                task ? "a task" : task.error().Text());
    json j = json::parse(body, nullptr, false);
    std::string message;
    if (j.is_object() && j.contains("message") && j["message"].is_string()) message = j["message"];
    if (message.empty()) message = fmt::format("Ovrin answered {} {}", status, base::http::StatusText(status));
    OVRIN_CHECK(task.error().Text() == message, "a {} answer gave the error {}", status,
                fuzz::Show(task.error().Text()));
  }
  return 0;
}
