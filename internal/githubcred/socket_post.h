// One HTTP/1.1 POST over a unix-domain socket, written by hand for the
// `git-credential` role: git starts that role for every credential request,
// and a general HTTP client would cost more to load than the whole exchange.
// FetchFromSocket uses it to ask the token server.
//
//   auto resp = PostToSocket(ctx, {.socketPath = sock, .body = R"({"repository":"acme/widgets"})"});
//   if (!resp) ... no connection, time limit, ctx ended, unreadable answer
//   resp->status, resp->StatusLine(), resp->body (resp->cut: longer than maxBody)
//
// The answer must be well-formed HTTP/1.1: a status line, headers, and a body
// framed by Content-Length, chunked transfer coding, or the end of the
// connection. Interim (1xx) answers are skipped.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"

namespace ovrin::githubcred {

struct SocketPost {
  std::string socketPath;
  std::string target = "/token";
  std::string contentType = "application/json";
  std::string body;
  base::Duration timeout = std::chrono::seconds(20);  // for the whole exchange
  size_t maxBody = 16384;                             // bytes of the answer's body read at most; the rest is not read
  size_t maxHeader = 16384;                           // bytes of status line and headers accepted
};

// The text of the error for an answer that is not well-formed HTTP/1.1.
inline constexpr std::string_view kUnreadableAnswer = "bridge answer is not readable";

// Sends the request with "Connection: close" and reads the answer, whatever
// its status. Errors: the connection's (naming the socket), the time limit or
// the end of ctx (wrapping DeadlineExceeded() or ctx's error), and
// kUnreadableAnswer. Error texts never hold any of the answer's bytes.
base::Result<base::http::Response> PostToSocket(const base::Context& ctx, const SocketPost& req);

}  // namespace ovrin::githubcred
