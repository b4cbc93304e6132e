// mosquitto 2 as the printers' real broker in tests: a TLS listener on a
// loopback port with a throw-away certificate whose common name is the
// printer's serial and a password file for the user "bblp" with the access
// code (as a printer has), and a plain listener on another loopback port for
// the scripted printer and for mosquitto_sub.
//
//   auto m = Mosquitto::Start({.serial = "01P00A123456789", .accessCode = "12345678"});
//   dial 127.0.0.1:(*m)->TlsPort() ...; (*m)->Pause() makes it silent.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/proc.h"
#include "testing/certs_testing.h"

namespace ovrin::printer {

struct MosquittoOptions {
  std::string serial = "01P00A123456789";
  std::string accessCode = "12345678";
  // mosquitto ACL lines for the TLS listener; empty: everything allowed.
  std::string acl;
  // Further lines of the broker's own settings (global ones).
  std::string extra;
};

class Mosquitto {
 public:
  // Starts mosquitto in a private temporary folder and waits until both
  // listeners accept. Fails when mosquitto is not installed or does not start.
  static base::Result<std::unique_ptr<Mosquitto>> Start(const MosquittoOptions& opts = {});
  ~Mosquitto();  // SIGTERM, a grace, then SIGKILL; removes the folder

  int TlsPort() const { return tlsPort_; }
  int PlainPort() const { return plainPort_; }
  const test::Cert& Certificate() const { return cert_; }
  // Stops (SIGSTOP) and continues (SIGCONT) the broker: a silent peer.
  void Pause();
  void Resume();
  std::string Log() const;

 private:
  Mosquitto() = default;
  std::string dir_;
  int tlsPort_ = 0, plainPort_ = 0;
  test::Cert cert_;
  std::unique_ptr<base::proc::Process> proc_;
};

// A loopback TCP port that was free a moment ago.
int FreePort();

}  // namespace ovrin::printer
