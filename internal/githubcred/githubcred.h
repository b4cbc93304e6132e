// The GitHub credential bridge: a per-task token server on a unix socket, the
// git environment that routes a task's GitHub remotes to it, and the
// `git-credential` role that git starts as its credential helper.
//
// Task execution starts the server and lays GitEnv's entries over the agent's
// environment; git then runs "ovrin-runner git-credential get" for those
// owners' repositories, and the helper asks the socket for a token:
//
//   auto srv = githubcred::Start(taskCtx, privateDir, minter, onMint);
//   auto add = githubcred::GitEnv(proc::Environ(), exe, (*srv)->SocketPath(), task.GitHubOwners);
//   ...                               // the agent runs git
//   (*srv)->Close();
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/githubcred/repo.h"
#include "internal/githubcred/server.h"

namespace ovrin::githubcred {

// The environment variable that carries the socket path to the helper.
inline constexpr std::string_view kSocketVariable = "OVRIN_GITHUB_SOCK";

// The "NAME=value" entries to lay over the agent's environment: the socket
// path, no terminal prompts, and git configuration (numbered after any
// GIT_CONFIG_COUNT already in environ) that sends credential requests for each
// valid owner's https repositories to `exe git-credential` (with the path, so
// each repository gets its own token) and rewrites the owners' SSH remotes to
// https. Owners that are not valid GitHub names are skipped, as are repeats
// that differ only in case.
std::vector<std::string> GitEnv(const std::vector<std::string>& environ, const std::string& exe,
                                const std::string& socketPath, const std::vector<std::string>& owners);

// The `git-credential` role, given the arguments after the role word: reads
// OVRIN_GITHUB_SOCK and answers git on standard input and output.
base::Result<void> Main(const base::Context& ctx, const std::vector<std::string>& args);

// Answers one credential request from git: for "get" of an https GitHub
// repository, asks the socket and writes the token as git's credential
// description. Writes nothing for anything else (other operations, other
// hosts, bad paths, a socket that is missing or refuses), so git goes on to
// its other helpers. Fails only when the answer cannot be written.
base::Result<void> RunHelper(const base::Context& ctx, const std::vector<std::string>& args,
                             const std::string& socketPath, std::istream& in, std::ostream& out);

// Asks the token server at socketPath for a token for repository (owner/repo)
// within 20 seconds. Errors: the transport's, "bridge returned 403 Forbidden"
// for an answer other than 200, or an unreadable answer. Error texts never
// hold the token.
base::Result<std::string> FetchFromSocket(const base::Context& ctx, const std::string& socketPath,
                                          const std::string& repository);

}  // namespace ovrin::githubcred
