/*
 * Sends a local file to the printer's storage over FTPS and accepts it only when the printer
 * reports the same size. Opening, login, transfer and size query run in that order on one session,
 * and the watcher need not be running.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/bambu/ftps.h"
#include "internal/bambu/print.h"
#include "internal/base/errtext.h"

namespace ovrin::bambu {

using base::Fail;

namespace {

struct OpenFile {
  int fd = -1;
  // Closes the descriptor on every way out of Upload; a copy would close it twice.
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The size as the printer wrote it, quoted unless it is plain digits.
std::string shown(const std::string& held) {
  // Twenty digits are enough for any unsigned 64-bit number. An empty answer is quoted too.
  bool digits = !held.empty() && held.size() <= 20 && held.find_first_not_of("0123456789") == std::string::npos;
  return digits ? held : base::errtext::Quote(held);
}

}  // namespace

Result<void> Watcher::Upload(const base::Context& ctx, const std::string& path, const std::string& remoteName) {
  OpenFile open;
  open.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (open.fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(open.fd, &st) != 0) return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  const FtpsSession::File file{open.fd, path, int64_t(st.st_size)};

  auto session =
      FtpsSession::Open(ctx, printer_, opts_.net,
                        {.dial = opts_.net.dialLimit, .reply = opts_.storageLimit, .shutdown = opts_.shutdownLimit});
  if (!session) return Fail(session.error());
  FtpsSession& s = **session;
  if (auto in = s.Login(); !in) return in;
  auto transfer = s.Store(ctx, file, remoteName);
  if (!transfer) return Fail(transfer.error());
  // The size the printer holds decides, whatever the reply after the transfer said.
  auto held = s.Size(remoteName);
  if (!held) {
    // With no size to decide by, a complaint kept from the transfer's reply explains more than the
    // failed query.
    if (*transfer) return Fail(**transfer);
    return Fail(
        Error("the printer could not say whether the whole file arrived: " + held.error().Text(), held.error()));
  }
  // Compared as text, so an answer that is no number simply differs.
  if (*held != std::to_string(file.size))
    return Fail(fmt::format("the printer holds {} bytes of the file, not {}", shown(*held), file.size));
  s.Quit();
  return base::Ok();
}

}  // namespace ovrin::bambu
