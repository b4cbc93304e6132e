// A small HTTP client over libcurl, for the service API and the unix-socket
// token bridge: an overall time limit, redirects never followed, the answer
// body capped, cancellation through the Context (a cancelled request ends at
// once), optionally over a unix-domain socket. Connections are reused per
// thread. Do is the library ovrin_http's (it links libcurl); the messages,
// reason phrases and escaping are base's own, for code that speaks HTTP over
// a socket of its own.
//
//   http::Request req{.method = "POST", .url = base + "/tasks/claim"};
//   req.headers = {{"Accept", "application/json"}};
//   auto resp = http::Do(ctx, req);
//   if (!resp) ... transport error;  resp->status, resp->body
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ovrin::base::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // nothing: a request without a body
  Duration timeout = std::chrono::seconds(30);
  size_t maxBody = 8u << 20;  // bytes of the answer read at most; the rest is not read
  std::string unixSocket;     // connect to this socket whatever the URL's host
};

struct Response {
  int status = 0;
  std::string reason;  // the standard reason phrase ("Bad Gateway"), else the server's
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool cut = false;  // the body was longer than maxBody
  // "502 Bad Gateway"
  std::string StatusLine() const;
  // The first header of that name (compared ignoring case), or "".
  std::string Header(std::string_view name) const;
};

// Sends the request and reads the answer, whatever its status. Errors are
// transport failures (no connection, the time limit, cancellation: the error
// then wraps ctx's error) with the text `Post "url": reason`.
Result<Response> Do(const Context& ctx, const Request& req);

// The standard reason phrase of a status ("Not Found"), or "".
std::string_view StatusText(int status);

// Query escaping (spaces as "+") and path-segment escaping, as Go's url package.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

}  // namespace ovrin::base::http
