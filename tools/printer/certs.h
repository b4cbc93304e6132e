// Throw-away certificates for the printer peers: a self-signed P-256
// certificate whose common name is the printer's serial, as printers have.
#pragma once

#include <string>

namespace ovrin::printer {

struct Cert {
  std::string certPEM;
  std::string keyPEM;
  std::string pin;  // lowercase hexadecimal SHA-256 of the DER certificate
};

// A new certificate and key; an empty common name leaves the subject without one.
Cert MakeCert(const std::string& commonName);

}  // namespace ovrin::printer
