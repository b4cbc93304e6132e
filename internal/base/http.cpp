/*
 * Performs blocking HTTP requests through libcurl and escapes text for URLs. Do takes the
 * process-wide function table from curl() and the calling thread's handles from handles(), sets
 * the options, then drives the transfer in a poll loop until it ends or the context is done.
 * Meanwhile libcurl calls onHeader and onBody on the same thread, and they fill the Response that
 * Do returns. Failures become an Error that starts with the method and URL, while an HTTP error
 * status is an ordinary response. A thread's handles serve one request after another, so each
 * request starts by resetting the options.
 */
#include "internal/base/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

#include "internal/base/errtext.h"
#include "internal/base/platform.h"
#include "internal/base/text.h"

namespace ovrin::base::http {

namespace {

// libcurl is loaded on first use rather than linked: it brings some forty
// shared objects (TLS, Kerberos, LDAP, SSH, ...) whose loading and symbol
// binding would otherwise cost every start of the program, including the
// helper roles that git and the agents start for each request and that never
// make an HTTP request. The headers still give the types and constants.
struct Curl {
  // decltype only reads the header's declaration and does not evaluate it, so these members get
  // the exact signatures without making the program link against libcurl.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  // Variadic, and calls through the pointer bypass the type-checking macros of the curl header.
  // Arguments must already have the type the option expects: 1L rather than 1, curl_off_t for the
  // _LARGE options.
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  std::string error;  // why libcurl is not usable; empty once it is
};

// Looks up one function and stores its address in fn. The first missing name is kept in error, and
// false ends the caller's && chain there.
template <typename F>
bool resolve(void* lib, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (fn == nullptr && error.empty()) error = fmt::format("libcurl has no {}", name);
  return fn != nullptr;
}

// Loads libcurl once per process and initialises it. The library stays loaded
// for the life of the process (threads' handles are cleaned up at their exit).
const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  // Threads arriving during the load wait for it, and afterwards the table is only read, so no
  // lock is needed. The lambda returns normally on failure too, which makes a failure final: later
  // calls see the same error and do not try again.
  std::call_once(once, [] {
    // RTLD_NOW binds every symbol here, so an unresolvable one is reported as a load error instead
    // of ending the process at some later call. RTLD_LOCAL keeps libcurl's symbols from satisfying
    // lookups of other libraries.
    void* lib = ::dlopen(platform::LibcurlName(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      // dlerror may return null, and building a std::string from null is undefined.
      const char* why = ::dlerror();
      c.error = fmt::format("libcurl could not be loaded: {}",
                            why ? std::string(why) : fmt::format("{} not found", platform::LibcurlName()));
      return;
    }
    bool ok = resolve(lib, "curl_global_init", c.global_init, c.error) &&
              resolve(lib, "curl_easy_init", c.easy_init, c.error) &&
              resolve(lib, "curl_easy_cleanup", c.easy_cleanup, c.error) &&
              resolve(lib, "curl_easy_reset", c.easy_reset, c.error) &&
              resolve(lib, "curl_easy_setopt", c.easy_setopt, c.error) &&
              resolve(lib, "curl_easy_getinfo", c.easy_getinfo, c.error) &&
              resolve(lib, "curl_easy_strerror", c.easy_strerror, c.error) &&
              resolve(lib, "curl_slist_append", c.slist_append, c.error) &&
              resolve(lib, "curl_slist_free_all", c.slist_free_all, c.error) &&
              resolve(lib, "curl_multi_init", c.multi_init, c.error) &&
              resolve(lib, "curl_multi_cleanup", c.multi_cleanup, c.error) &&
              resolve(lib, "curl_multi_add_handle", c.multi_add_handle, c.error) &&
              resolve(lib, "curl_multi_remove_handle", c.multi_remove_handle, c.error) &&
              resolve(lib, "curl_multi_perform", c.multi_perform, c.error) &&
              resolve(lib, "curl_multi_info_read", c.multi_info_read, c.error) &&
              resolve(lib, "curl_multi_poll", c.multi_poll, c.error) &&
              resolve(lib, "curl_multi_wakeup", c.multi_wakeup, c.error);
    if (!ok) {
      c.error = "libcurl could not be loaded: " + c.error;
      return;
    }
    // Has to run before the other libcurl functions are used, and only after the chain above,
    // since its failure text needs easy_strerror.
    if (CURLcode rc = c.global_init(CURL_GLOBAL_ALL); rc != CURLE_OK) {
      c.error = fmt::format("libcurl could not be initialised: {}", c.easy_strerror(rc));
    }
  });
  return c;
}

// One multi handle and one easy handle per thread: the multi handle keeps the
// thread's connections for reuse and can be woken from another thread. Made
// only once libcurl is loaded.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Either pointer may come back null. Do checks both before using them, and the destructor skips
  // a null one.
  explicit Handles(const Curl& c) : multi(c.multi_init()), easy(c.easy_init()) {}
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  // Runs at thread exit. On the main thread, thread-local objects are destroyed before static
  // ones, so the table from curl() is still there. The easy handle goes first, then the multi
  // handle with its connections.
  ~Handles() {
    const Curl& c = curl();
    if (easy) c.easy_cleanup(easy);
    if (multi) c.multi_cleanup(multi);
  }
};

// The handles are made at a thread's first call, and c is used only then.
Handles& handles(const Curl& c) {
  thread_local Handles h(c);
  return h;
}

// What onBody needs: where to append and how many body bytes may be kept in total. It points into
// Do's stack frame, so it serves that one transfer.
struct Sink {
  Response* resp;
  size_t max;
};

// Keeps at most max bytes. With max 10, 8 bytes held and a chunk of 5, room is 2: two bytes are
// appended, cut is set and the transfer ends. A body of exactly max bytes is not marked as cut.
size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // The comparison keeps the unsigned subtraction from wrapping round to a huge room.
  size_t room = s->max > s->resp->body.size() ? s->max - s->resp->body.size() : 0;
  if (len > room) {
    s->resp->body.append(p, room);
    s->resp->cut = true;
    // Any count other than len makes libcurl end with CURLE_WRITE_ERROR, which Do turns back into
    // success when cut is set.
    return 0;  // stops the transfer: the rest is not read
  }
  s->resp->body.append(p, len);
  return len;
}

// Called once for each header line, the status line and the closing blank line included. The blank
// line has no colon and is ignored. Repeated headers are all kept, in order of arrival.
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
      // From "HTTP/1.1 404 Not Found" rest is "404 Not Found" and the reason "Not Found". A line
      // such as "HTTP/2 200" has no second space and gives an empty reason.
      r->reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    r->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
  }
  // The full untrimmed size must be returned, as libcurl takes a different count for a failed
  // write.
  return size * n;
}

// Turns "GET" into "Get" for error texts. The first character is expected to be a letter, since
// the upper-case form is computed by offset.
std::string methodWord(std::string_view m) {
  std::string w = ToLowerASCII(m);
  if (!w.empty()) w[0] = char(w[0] - 'a' + 'A');
  return w;
}

}  // namespace

// The views point at string literals, so they stay valid for good. An empty result means an
// unknown code, for which Do keeps the reason the server sent.
std::string_view StatusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string Response::StatusLine() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Returns the first match, ignoring ASCII case. A missing header and one with an empty value both
// give "", so a caller that must tell them apart has to look through headers itself.
std::string Response::Header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// Blocks the calling thread until the response is complete, cut at max_body, failed or cancelled.
// Redirects are not followed: a 302 comes back as a response with its Location header.
Result<Response> Do(const Context& ctx, const Request& req) {
  auto fail = [&](std::string why) {
    return Error(fmt::format("{} {}: {}", methodWord(req.method), errtext::Quote(req.url, 2048), why));
  };
  // Checked first, so a cancelled caller neither loads libcurl nor opens a connection. The
  // context's error goes along as the cause, as in the later cancellation paths.
  if (ctx.IsDone()) return Fail(Error(fail(ctx.Err()->Text()).Text(), *ctx.Err()));
  const Curl& c = curl();
  if (!c.error.empty()) return Fail(fail(c.error));
  Handles& h = handles(c);
  if (h.multi == nullptr || h.easy == nullptr) return Fail(fail("libcurl could not make a handle"));
  CURL* e = h.easy;
  // Clears what the thread's previous request set, so its custom method or socket path does not
  // carry over. Open connections survive a reset.
  c.easy_reset(e);
  Response resp;
  Sink sink{&resp, req.max_body};
  // Starts empty, so a non-zero first byte later means that libcurl wrote a detailed message.
  char errbuf[CURL_ERROR_SIZE] = {0};

  c.easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not be sound in a program with
  // several threads.
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  c.easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  c.easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  c.easy_setopt(e, CURLOPT_HEADERDATA, &resp);
  // With null, libcurl asks for no compression and decodes none, so max_body counts the bytes as
  // the server sent them.
  c.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  // Only the connection goes to the socket; the URL still supplies the path and the Host header.
  if (!req.unix_socket.empty()) c.easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  Duration limit = std::min(req.timeout, ctx.Remaining());
  // When the context's deadline is the nearer limit, running out of time is
  // the context's deadline, whether or not the timer thread has marked it yet.
  const bool contextLimits = ctx.Remaining() < req.timeout;
  long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  // For libcurl a timeout of 0 means no timeout at all. With 400 microseconds left the conversion
  // gives 0, so it is raised to 1 ms. With kForever the option stays unset.
  if (limit != kForever) c.easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));

  if (req.method == "GET") {
    c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    c.easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    // Changes only the method word that is sent; a body still goes through the POSTFIELDS options
    // below.
    c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // The explicit size lets a body contain zero bytes. libcurl does not copy the data given by
    // POSTFIELDS, so req.body must stay unchanged until the transfer is over.
    c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
    c.easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST") {
    // A POST without data would make libcurl call its read function, which by default reads
    // standard input. An explicit empty body avoids that.
    c.easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    c.easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  curl_slist* hdrs = nullptr;
  // slist_append copies the text, so the temporary string may go at once. The list itself is not
  // copied by the handle and has to live until the transfer ends.
  for (auto& [k, v] : req.headers) hdrs = c.slist_append(hdrs, (k + ": " + v).c_str());
  // A name without a value removes a header libcurl would add itself. Without this, larger bodies
  // could be held back while it waits for a "100 Continue" answer.
  hdrs = c.slist_append(hdrs, "Expect:");
  c.easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

  c.multi_add_handle(h.multi, e);
  CURLM* multi = h.multi;
  // curl_multi_wakeup may be called from another thread, unlike most calls on a multi handle. A
  // wake-up that arrives before the poll is not lost: the next poll returns at once.
  Registration wake = ctx.OnDone([multi, wakeup = c.multi_wakeup] { wakeup(multi); });
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = c.multi_perform(multi, &running);
    // A failure of the multi handle has no CURLcode of its own, so a general one is used to reach
    // the common error path below.
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool finished = false;
    // Takes every queued message; the transfer's own result is in the DONE message for this easy
    // handle.
    while (CURLMsg* m = c.multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
        code = m->data.result;
        finished = true;
      }
    }
    // Tested before the context, so a transfer that finished just as the context ended still
    // counts by its own result.
    if (finished) break;
    if (ctx.IsDone()) {
      cancelled = true;
      break;
    }
    // Sleeps until there is socket activity, a libcurl timer, a wake-up or one second has passed.
    // Unlike curl_multi_wait it also waits when there is no socket yet, so the loop does not spin.
    c.multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  wake.Release();
  // Every way out of the loop passes here. The easy handle has to leave the multi handle before
  // the thread's next request can add it again, and the header list is freed only once no transfer
  // uses it.
  c.multi_remove_handle(multi, e);
  c.slist_free_all(hdrs);

  if (cancelled) {
    Error cause = *ctx.Err();
    return Fail(Error(fail(cause.Text()).Text(), cause));
  }
  // Stopping at the size limit was intended, so it counts as success, and cut tells the caller
  // that the body is incomplete.
  if (code == CURLE_WRITE_ERROR && resp.cut) code = CURLE_OK;
  if (code != CURLE_OK) {
    if (code == CURLE_OPERATION_TIMEDOUT && (ctx.IsDone() || contextLimits)) {
      // The context may not have been marked yet although its deadline was the limit that ran out.
      // DeadlineExceeded then stands in, so callers see the same cause either way.
      Error cause = ctx.Err().value_or(DeadlineExceeded());
      return Fail(Error(fail(cause.Text()).Text(), cause));
    }
    std::string why = errbuf[0] ? std::string(TrimSpace(errbuf)) : c.easy_strerror(code);
    // Reached only when the request's own timeout was the limit, so the error carries no context
    // cause.
    if (code == CURLE_OPERATION_TIMEDOUT) why = "Client.Timeout exceeded while awaiting headers (" + why + ")";
    return Fail(fail(why));
  }
  long status = 0;
  // CURLINFO_RESPONSE_CODE writes a long, so an int must not be passed here.
  c.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  resp.status = int(status);
  // A known code gets its standard text even if the server sent other words. This also fills in
  // the reason for HTTP/2, which sends none.
  if (auto std = StatusText(resp.status); !std.empty()) resp.reason = std;
  return resp;
}

namespace {
// Works byte by byte, so each byte of a UTF-8 character is escaped. "a b/é" becomes "a+b%2F%C3%A9"
// for a query and "a%20b%2F%C3%A9" for a path.
std::string escape(std::string_view s, bool query) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: as a negative char, a byte such as 0xC3 would index outside hex. Here it
  // gives 12 and 3, hence "%C3".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    // In a query these stay escaped, because "&" and "=" separate fields and "+" stands for a
    // space.
    if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$')) {
      keep = true;  // allowed in a path segment
    }
    if (keep) {
      out.push_back(char(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, true); }
// For one segment at a time: "/" becomes "%2F", so a whole path passed here would lose its
// separators.
std::string PathEscape(std::string_view s) { return escape(s, false); }

}  // namespace ovrin::base::http
