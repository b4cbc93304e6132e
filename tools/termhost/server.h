// The terminal host's server: one process per socket that keeps terminals
// on pseudo-terminals while no one is attached, and serves each connection
// the hello line, then frames with JSON-RPC on channel 0 and terminal data
// and events on the channels it hands out. A connection speaks on its
// socket, or, when "connect" hands over its standard input and output with
// its first byte, on those pipes (the socket then only says when it ends).
//
// Besides the methods the runner calls it answers a few "debug." methods that
// tests use to make it misbehave (oversized or garbage frames, a dropped
// connection, status events). Faults of its peer (an acknowledgement of the
// wrong length, a frame it does not know) are appended to the file named by
// TERMHOST_LOG, one line each, with a line per acknowledgement taken. While
// a file named like the socket with ".attach-error" added exists, every
// terminal.attach fails with the error kind it holds; while one with ".pipe"
// added exists, terminal.run starts the program on a socket pair instead of
// a pseudo-terminal (for measuring the rest of the way).
#pragma once

#include <string>

namespace ovrin::termhost {

struct ServerOptions {
  std::string socket;  // the unix socket to serve
  int idleMs = 3000;   // exit after this long without connections and live terminals
  int generation = 1;  // what the hello answers
  bool framed = true;
  std::string log;  // TERMHOST_LOG
};

// Serves until stopped ("server stop"), idle, or the socket is taken by
// another server. Returns the exit status.
int Serve(const ServerOptions& o);

}  // namespace ovrin::termhost
