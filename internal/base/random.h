// Random bytes from the system's cryptographic source (the kernel's), for
// keys, nonces, identifiers and file names. Needs no crypto library.
//
//   std::string nonce = base::RandomBytes(12);
//   std::string tmp = dir + "/config-" + base::RandomName(12) + ".tmp";
#pragma once

#include <cstddef>
#include <string>

namespace ovrin::base {

// n random bytes. The system's source failing is not recoverable: it throws
// std::runtime_error, which no caller catches.
std::string RandomBytes(size_t n);
// n random characters of [a-z0-9], for file names.
std::string RandomName(size_t n);

}  // namespace ovrin::base
