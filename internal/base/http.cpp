/*
 * Performs one blocking HTTP request at a time per thread on libcurl's multi interface, so that a
 * context can interrupt the wait from another thread. Do sets up the thread's reused easy handle,
 * drives the transfer in a loop and turns the outcome into a Response or an error. While the loop
 * runs, onHeader and onBody fill the Response, which lives on Do's stack. Connections stay with
 * the thread's multi handle between calls.
 */
#include "internal/base/http.h"

#include <algorithm>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/base/errtext.h"
#include "internal/base/text.h"

namespace ovrin::base::http {

namespace {

// libcurl's global set-up, once per process, before the first handle. Its
// error, if any, is kept and reported by every request.
const std::string& curlReady() {
  static const std::string error = [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    return rc == CURLE_OK ? std::string() : fmt::format("libcurl could not be initialised: {}", curl_easy_strerror(rc));
  }();
  return error;
}

// One multi handle and one easy handle per thread: the multi handle keeps the
// thread's connections for reuse and can be woken from another thread. Made
// only once libcurl is set up.
struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    // The easy handle goes first; Do has already detached it from the multi handle.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

Handles& handles() {
  thread_local Handles h;
  return h;
}

struct Sink {
  Response* resp;
  size_t max;
};

// Returning fewer bytes than offered makes libcurl abort with a write error, which Do accepts when
// cut is set. With max 10, 8 bytes stored and 5 arriving, room is 2: two are kept and the transfer
// stops. A body of exactly max bytes is not cut.
size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = s->max > s->resp->body.size() ? s->max - s->resp->body.size() : 0;
  if (len > room) {
    s->resp->body.append(p, room);
    s->resp->cut = true;
    return 0;  // stops the transfer: the rest is not read
  }
  s->resp->body.append(p, len);
  return len;
}

// Called once per header line, including the blank last one, which has no colon and is ignored.
// "HTTP/1.1 404 Not Found" gives the reason "Not Found"; "HTTP/2 200" has no second space and
// gives an empty one.
size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(p, size * n);
  line = TrimSpace(line);
  if (StartsWith(line, "HTTP/")) {
    // A new status line (after an interim answer): start over.
    r->headers.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      r->reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    r->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                            std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Turns "GET" into "Get" for error texts. The arithmetic on the first character presumes a letter.
std::string methodWord(std::string_view m) {
  std::string w = ToLowerASCII(m);
  if (!w.empty()) w[0] = char(w[0] - 'a' + 'A');
  return w;
}

}  // namespace

Result<Response> Do(const Context& ctx, const Request& req) {
  auto fail = [&](std::string why) {
    return Error(fmt::format("{} {}: {}", methodWord(req.method), errtext::Quote(req.url, 2048), why));
  };
  // The outer Error adds method and URL to the text and wraps the context's own error, so callers
  // can still recognise the cause.
  if (ctx.IsDone()) return Fail(Error(fail(ctx.Err()->Text()).Text(), *ctx.Err()));
  if (const std::string& error = curlReady(); !error.empty()) return Fail(fail(error));
  Handles& h = handles();
  if (h.multi == nullptr || h.easy == nullptr) return Fail(fail("libcurl could not make a handle"));
  CURL* e = h.easy;
  // Clears the options of the previous request, whose pointers led to that call's locals. Open
  // connections survive a reset.
  curl_easy_reset(e);
  Response resp;
  Sink sink{&resp, req.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed; the caller receives the 3xx answer itself.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp);
  // Asks for no compression and decodes none, so maxBody counts the bytes as they were sent.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (!req.unixSocket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
  Duration limit = std::min(req.timeout, ctx.Remaining());
  // When the context's deadline is the nearer limit, running out of time is
  // the context's deadline, whether or not the timer thread has marked it yet.
  const bool contextLimits = ctx.Remaining() < req.timeout;
  long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  // libcurl reads 0 as no timeout, so a limit below one millisecond, truncated to 0 above, is
  // raised to 1.
  if (limit != kForever) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // libcurl does not copy the body, so req must stay alive throughout the call. The explicit
    // size lets it contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  curl_slist* hdrs = nullptr;
  for (auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // An empty value removes the "Expect: 100-continue" that libcurl may add by itself, and with it
  // the wait for an interim answer.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

  curl_multi_add_handle(h.multi, e);
  CURLM* multi = h.multi;
  // curl_multi_wakeup may be called from another thread; it ends the poll below early, so a
  // cancelled context is noticed at once.
  Registration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool finished = false;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
        code = m->data.result;
        finished = true;
      }
    }
    // Tested before the context, so a transfer that has finished counts even if the context ended
    // at the same moment.
    if (finished) break;
    if (ctx.IsDone()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  wake.Release();
  // The handle must be detached before the next call adds it again, and the header list may be
  // freed only once the transfer no longer uses it.
  curl_multi_remove_handle(multi, e);
  curl_slist_free_all(hdrs);

  if (cancelled) {
    Error cause = *ctx.Err();
    return Fail(Error(fail(cause.Text()).Text(), cause));
  }
  // The write error was onBody's own stop at maxBody, so the shortened body is returned as a
  // success with cut set.
  if (code == CURLE_WRITE_ERROR && resp.cut) code = CURLE_OK;
  if (code != CURLE_OK) {
    if (code == CURLE_OPERATION_TIMEDOUT && (ctx.IsDone() || contextLimits)) {
      // libcurl's timer can fire before the context is marked done; the deadline error then stands
      // in for the missing cause.
      Error cause = ctx.Err().value_or(DeadlineExceeded());
      return Fail(Error(fail(cause.Text()).Text(), cause));
    }
    std::string why = errbuf[0] ? std::string(TrimSpace(errbuf)) : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) why = "Client.Timeout exceeded while awaiting headers (" + why + ")";
    return Fail(fail(why));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  resp.status = int(status);
  // A known status gets its standard text; otherwise the reason from the server's status line
  // stays.
  if (auto std = StatusText(resp.status); !std.empty()) resp.reason = std;
  return resp;
}

}  // namespace ovrin::base::http
