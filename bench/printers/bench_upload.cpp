// Upload of a 200 MB file to the implicit-FTPS peer on loopback (which
// demands session resumption on the data connection) against curl uploading
// the same file to the same peer in the same run. Prints one line.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "internal/bambu/print.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "tools/printer/ftps.h"

namespace {
using namespace ovrin;
namespace proc = base::proc;
// In bytes. It is not a multiple of the 1 MiB block used to write the file, so the last write is a
// partial one.
constexpr size_t kSize = 200'000'000;
}  // namespace

int main() {
  auto dir = base::fs::MakeTempDir("/tmp", "bench-upload-");
  if (!dir) return 1;
  std::string path = *dir + "/big.gcode.3mf";
  {
    std::string block(1 << 20, '\0');
    // Varied bytes that are the same on every run: i = 1 gives 324027 after the shift, and its low
    // byte, 187, is stored.
    for (size_t i = 0; i < block.size(); i++) block[i] = char((i * 2654435761u) >> 13);
    FILE* f = std::fopen(path.c_str(), "wb");
    // Writes 190 full blocks (199,229,440 bytes) and then the remaining 770,560.
    for (size_t put = 0; put < kSize; put += block.size()) std::fwrite(block.data(), 1, std::min(block.size(), kSize - put), f);
    std::fclose(f);
  }
  auto peer = printer::FtpsPeer::Start({});
  if (!peer) {
    fmt::print("upload: no FTPS peer ({})\n", peer.error().Text());
    return 1;
  }
  bambu::WatcherOptions o;
  o.net.ftpsPort = std::to_string((*peer)->Port());
  // The port and the pin come from the running peer, so it has to be started before the watcher is
  // built. Run() is not called; only Upload is used.
  bambu::Watcher w(bambu::Printer{.Host = "127.0.0.1", .Serial = "01P00A123456789", .AccessCode = "12345678",
                                  .CertPin = (*peer)->Certificate().pin},
                   o);
  auto t0 = std::chrono::steady_clock::now();
  // The time covers the whole call, including any connecting and login it does, just as curl's
  // time covers its whole process.
  auto r = w.Upload(base::Context::Background(), path, "ours.gcode.3mf");
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    fmt::print("upload: failed ({})\n", r.error().Text());
    return 1;
  }

  auto t1 = std::chrono::steady_clock::now();
  auto curl = proc::Run(base::Context::Background(),
                        {.path = "curl",
                         .args = {"-s", "-S", "--ftp-ssl-reqd", "-k", "--user", "bblp:12345678", "-T", path,
                                  fmt::format("ftps://127.0.0.1:{}/curl.gcode.3mf", (*peer)->Port())},
                         .stdout_mode = proc::Out::Capture, .stderr_mode = proc::Out::Capture});
  double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  bool curlOk = curl && curl->exit.Ok();
  (void)base::fs::RemoveAll(*dir);
  if (!curlOk) {
    // If curl ran and failed, its stderr is shown; if it could not be run, the error from starting
    // it is.
    fmt::print("upload: curl failed ({})\n", curl ? curl->err : curl.error().Text());
    return 1;
  }
  double mb = double(kSize) / 1e6;
  fmt::print("upload: {:.0f} MB/s over implicit FTPS, curl {:.0f} MB/s: {:.2f}x\n", mb / ours, mb / theirs,
             theirs / ours);
  return 0;
}
