// Throw-away certificates for the tests' TLS peers: a self-signed P-256
// certificate, whose common name is a printer's serial for the printer
// peers, as printers have, or "localhost" for a relay.
#pragma once

#include <string>

namespace ovrin::test {

struct Cert {
  std::string certPEM;
  std::string keyPEM;
  std::string pin;  // lowercase hexadecimal SHA-256 of the DER certificate
};

// A new certificate and key; an empty common name leaves the subject without one.
Cert MakeCert(const std::string& commonName);

}  // namespace ovrin::test
