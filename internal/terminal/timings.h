// The relay host's waits, apart from the host itself so that the runner's
// own timings can carry them without its sockets and keys.
#pragma once

#include <chrono>
#include <cstddef>

#include "internal/base/context.h"
#include "internal/mc/mc.h"

namespace ovrin::terminal {

// The waits and limits of the relay; the defaults are the product's.
struct Timings {
  base::Duration retry = std::chrono::seconds(3);         // first wait after a failure, and the usual one
  base::Duration maxRetry = std::chrono::seconds(60);     // the longest wait after failures
  base::Duration notOffered = std::chrono::seconds(300);  // when the service has no relay (404)
  base::Duration steady = std::chrono::seconds(60);       // up this long, a failure starts the count anew
  base::Duration watch = std::chrono::seconds(3);         // configuration checks while listening
  base::Duration ping = std::chrono::seconds(30);         // pings on the machine socket, and their limit
  base::Duration greet = std::chrono::seconds(20);        // opening and greeting a socket
  base::Duration hello = std::chrono::seconds(15);        // for the browser's first record
  base::Duration write = std::chrono::seconds(30);        // for one write of records
  size_t sessions = 8;                                    // terminal sessions open at once; further opens are refused
  size_t refusals = 4;    // refused opens waiting to be told so; further ones are dropped
  size_t viewers = 4096;  // sessions under one machine key before a new key pair is made
  mc::Timings mc;
};

}  // namespace ovrin::terminal
