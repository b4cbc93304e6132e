// The throw-away certificates moved to the test support library
// (testing/certs_testing.h); this name stays only until its last user,
// the relay socket's test, includes that header.
#pragma once

#include "testing/certs_testing.h"

namespace ovrin::printer {
using test::Cert;
using test::MakeCert;
}  // namespace ovrin::printer
