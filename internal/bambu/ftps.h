// One session with a printer's storage over implicit FTPS (TLS from the
// first byte on the control port): the login, a passive data connection that
// resumes the control connection's TLS session, the file stored, its size
// asked, the goodbye. Module-internal: Watcher::Upload holds one. The
// session runs on its caller's thread; the end of the Context given to Open
// closes the control connection from wherever it ends.
//
//   auto s = FtpsSession::Open(ctx, printer, net, limits);   // greeted
//   if (auto in = (*s)->Login(); !in) return in;
//   auto transfer = (*s)->Store(ctx, file, "part.gcode.3mf");
//   auto held = (*s)->Size("part.gcode.3mf");                 // "1234"
//   (*s)->Quit();
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/bambu/bambu.h"

namespace ovrin::bambu {

class FtpsSession {
 public:
  struct Limits {
    Duration dial;      // each connection's connect and handshake
    Duration reply;     // one reply, or one piece of the file sent
    Duration shutdown;  // the data connection's TLS goodbye
  };
  // A local file to store: its open descriptor, path (for error texts) and size.
  struct File {
    int fd = -1;
    std::string path;
    int64_t size = 0;
  };

  // Connects to the printer's storage with its pinned TLS settings and reads
  // the greeting. Errors: "the printer's storage cannot be reached: ...",
  // "the printer's storage answered the greeting: ...".
  static Result<std::unique_ptr<FtpsSession>> Open(const base::Context& ctx, const Printer& printer, const Network& net,
                                                   Limits limits);
  ~FtpsSession();

  // USER, PASS with the access code, PBSZ 0, PROT P and TYPE I. Errors: "the
  // printer's storage refused the access code", "the printer's storage
  // answered PBSZ: ..." and so on.
  Result<void> Login();
  // PASV, the data connection to the printer's own host, STOR, TLS on the
  // data connection, the file, and the end of the transfer. Returns the
  // error of the reply that ends the transfer, if any: the size decides then.
  // Errors: the texts of the data connection's steps.
  Result<std::optional<Error>> Store(const base::Context& ctx, const File& file, const std::string& remoteName);
  // SIZE: the size the printer holds, as its reply says it (trimmed), or the
  // reply's error.
  Result<std::string> Size(const std::string& remoteName);
  // QUIT, without waiting for the answer.
  void Quit();

  class Control;

 private:
  FtpsSession() = default;
  Result<int> passive();

  Printer printer_;
  Network net_;
  Limits limits_{};
  std::shared_ptr<net::TlsConfig> tls_;  // both connections': the data connection resumes the session
  std::unique_ptr<net::TlsConn> conn_;
  std::unique_ptr<Control> control_;
  base::Registration cancel_;  // released before conn_ goes
};

}  // namespace ovrin::bambu
