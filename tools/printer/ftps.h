// An implicit-FTPS server as a printer's storage: TLS from the first byte on
// its control port, the user "bblp" with the access code, passive mode,
// STOR into a folder and SIZE. Like a printer, it refuses a data connection
// that does not resume the TLS session of the control connection, and it
// sends TLS 1.3 session tickets on the data connection (OpenSSL's default).
// Faults can be asked for: another address in the PASV answer, a wrong SIZE,
// garbage for a command, a transfer cut short.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/net/net.h"
#include "internal/net/tls.h"
#include "testing/certs_testing.h"

namespace ovrin::printer {

struct FtpsOptions {
  std::string serial = "01P00A123456789";
  std::string accessCode = "12345678";
  std::string folder;                                    // where files go (a new temporary folder when empty)
  bool requireResume = true;                             // refuse a data connection that did not resume a session
  std::string pasvAddress = "127,0,0,1";                 // the address named in the PASV answer
  int64_t sizeDelta = 0;                                 // added to the size SIZE reports
  std::string garbageFor;                                // a command word answered with garbage ("PASV")
  int64_t cutAfter = -1;                                 // close the data connection after this many bytes
  std::string afterTransfer = "226 Transfer complete.";  // the reply after a transfer
  test::Cert cert;  // the printer's certificate (a new one when empty), e.g. its broker's
};

class FtpsPeer {
 public:
  static base::Result<std::unique_ptr<FtpsPeer>> Start(FtpsOptions opts);
  ~FtpsPeer();
  int Port() const { return control_->Port(); }
  const test::Cert& Certificate() const { return cert_; }
  const std::string& Folder() const { return opts_.folder; }
  // Data connections refused because they did not resume a session.
  int Refused() const { return refused_.load(); }
  int Resumed() const { return resumed_.load(); }
  // Bytes the server read on the last data connection.
  int64_t Received() const { return received_.load(); }

 private:
  FtpsPeer() = default;
  void serve();
  void session(std::unique_ptr<net::TlsConn> c);
  FtpsOptions opts_;
  bool ownFolder_ = false;
  test::Cert cert_;
  std::shared_ptr<net::TlsConfig> tls_;
  std::unique_ptr<net::Listener> control_;
  std::atomic<int> refused_{0}, resumed_{0};
  std::atomic<int64_t> received_{0};
  base::Signal stop_;
  base::Mutex mu_;
  std::vector<net::Stream*> open_ OVRIN_GUARDED_BY(mu_);
  base::Threads threads_;
};

}  // namespace ovrin::printer
