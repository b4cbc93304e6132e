// The per-task token server: a small HTTP server on a unix socket in the
// task's private folder that hands short-lived GitHub tokens to the
// credential helper, one repository at a time. Task execution starts one per
// task that lists GitHub owners and closes it when the task's work ends.
//
//   auto srv = githubcred::Start(taskCtx, privateDir, minter,
//                                [&](const std::string& repo) { notice(repo); });
//   if (!srv) Logf("... could not start: {}", srv.error().Text());
//   env = githubcred::GitEnv(proc::Environ(), exe, (*srv)->SocketPath(), owners);
//   ...
//   (*srv)->Close();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ovrin::githubcred {

// The result of one mint, as the service grants it.
struct Token {
  std::string Token;                                // the access token
  std::chrono::system_clock::time_point ExpiresAt;  // when it stops working
  std::string Repository;                           // owner/repo the service granted
};

// Mints a token for repository (owner/repo). Called on a request's own thread
// under a context derived from the one given to Start.
using Minter = std::function<base::Result<Token>(const base::Context& ctx, const std::string& repository)>;

// Told the repository (as granted, else as asked) after each fresh mint; runs
// on the request's thread.
using OnMint = std::function<void(const std::string& repository)>;

// Limits and the clock of a server; the defaults are the product's values.
struct Options {
  // A request's header must arrive within this; reading its body and
  // writing the answer get as long again each, so no client holds a
  // connection open indefinitely.
  base::Duration readHeaderTimeout = std::chrono::seconds(5);
  base::Duration shutdownLimit = std::chrono::seconds(2);  // Close waits this long for requests
  size_t maxRequestBody = 4096;
  // A cached token is served while it has more than this left.
  std::chrono::system_clock::duration refreshMargin = std::chrono::seconds(120);
  // Socket paths longer than this go to a fresh folder under tmpDir.
  size_t maxSocketPath = 90;
  std::string tmpDir = "/tmp";
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class Server {
 public:
  // Starts serving on folder/gh.sock (0600), or on a fresh 0700 folder
  // tmpDir/ovrin-gh-XXXX/s when that path would be too long for a unix
  // socket. Every request runs under a context derived from ctx, so ending
  // the task cancels mints in progress. On failure nothing is left behind.
  static base::Result<std::unique_ptr<Server>> Start(const base::Context& ctx, const std::string& folder, Minter mint,
                                                     OnMint onMint, Options opts = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the server when Close was not called.
  ~Server();

  // Stops accepting, lets requests in progress finish for at most the
  // shutdown limit (then cancels their mints), and removes the socket file
  // and the folder the server made. Returns "context deadline exceeded" when
  // requests were still running at the limit. Later calls do nothing.
  base::Result<void> Close();

  // The listening socket's path (for OVRIN_GITHUB_SOCK).
  const std::string& SocketPath() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Server::Start with the default options.
base::Result<std::unique_ptr<Server>> Start(const base::Context& ctx, const std::string& folder, Minter mint,
                                            OnMint onMint);

}  // namespace ovrin::githubcred
