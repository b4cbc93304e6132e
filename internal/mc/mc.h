// Client of the terminal host program, morva-core, which keeps the terminals
// in which a finished task can be continued. This build knows how to find the
// program, whether its server is running and how to stop it; speaking its
// framed protocol arrives with the remote terminals.
//
//   auto live = mc::IsLive(ctx, store.Dir(), "thread-42");
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ovrin::mc {

// A located program: its executable and the runner's configuration home.
struct Core {
  std::string binary;
  std::string home;
  // home joined with "terminal.sock".
  std::string Socket() const;
};

// Finds the program beside the runner's executable, on the search path, or
// in ~/.local/bin. Error: "terminals need morva-core on this machine; see …".
base::Result<Core> Find(const std::string& home);

// Whether the terminal named name is live. Not live, without error, when the
// program is not installed or its server is not running.
base::Result<bool> IsLive(const base::Context& ctx, const std::string& home, const std::string& name);

// Asks a running terminal server to stop (ending every open terminal).
// Succeeds at once when the program is missing or no server runs.
base::Result<void> Stop(const std::string& home);

}  // namespace ovrin::mc
