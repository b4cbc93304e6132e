// Upload of a 200 MB file to the implicit-FTPS peer on loopback (which
// demands session resumption on the data connection) against curl uploading
// the same file to the same peer in the same run, the two taking turns over
// several rounds. Prints one line: the median and spread of each side.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "bench/printers/rounds.h"
#include "internal/bambu/print.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "testing/temp_dir_testing.h"
#include "tools/printer/ftps.h"

namespace {
using namespace ovrin;
namespace proc = base::proc;
constexpr size_t kSize = 200'000'000;
constexpr int kRounds = 5;

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

int main() {
  test::TempDir dir("bench-upload-");
  std::string path = dir / "big.gcode.3mf";
  {
    std::string block(1 << 20, '\0');
    // Varied bytes instead of one repeated value: i = 1 gives 2654435761 >> 13 = 324027, whose low
    // byte is 187. The block itself repeats through the file.
    for (size_t i = 0; i < block.size(); i++) block[i] = char((i * 2654435761u) >> 13);
    FILE* f = std::fopen(path.c_str(), "wb");
    // kSize is no multiple of the 1 MiB block: 190 full blocks are followed by one of 770,560
    // bytes.
    for (size_t put = 0; put < kSize; put += block.size())
      std::fwrite(block.data(), 1, std::min(block.size(), kSize - put), f);
    std::fclose(f);
  }
  auto peer = printer::FtpsPeer::Start({});
  if (!peer) {
    fmt::print("upload: no FTPS peer ({})\n", peer.error().Text());
    return 1;
  }
  bambu::WatcherOptions o;
  o.net.ftpsPort = std::to_string((*peer)->Port());
  // Run is never called on this watcher; Upload works here without the report connection being
  // started.
  bambu::Watcher w(bambu::Printer{.Host = "127.0.0.1",
                                  .Serial = "01P00A123456789",
                                  .AccessCode = "12345678",
                                  .CertPin = (*peer)->Certificate().pin},
                   o);
  const double mb = double(kSize) / 1e6;
  bench::Figures ours, theirs, ratio;
  for (int round = 0; round < kRounds; round++) {
    double took[2] = {0, 0};
    for (int side : bench::Order(round)) {
      auto t = std::chrono::steady_clock::now();
      if (side == 0) {
        // The two sides store under different names, so neither replaces the other's file; from
        // the second round on, each uploads to its own earlier name again.
        auto r = w.Upload(base::Context::Background(), path, "ours.gcode.3mf");
        took[0] = since(t);
        if (!r) {
          fmt::print("upload: failed ({})\n", r.error().Text());
          return 1;
        }
        continue;
      }
      // The time taken includes starting curl and its login, as the other side's includes whatever
      // Upload does to connect. -s with -S drops the progress meter but keeps error messages,
      // which the failure line below prints from the captured stderr.
      auto curl = proc::Run(base::Context::Background(),
                            {.path = "curl",
                             .args = {"-s", "-S", "--ftp-ssl-reqd", "-k", "--user", "bblp:12345678", "-T", path,
                                      fmt::format("ftps://127.0.0.1:{}/curl.gcode.3mf", (*peer)->Port())},
                             .stdoutMode = proc::Out::Capture,
                             .stderrMode = proc::Out::Capture});
      took[1] = since(t);
      if (!curl || !curl->exit.Ok()) {
        // Two failures meet here: curl ran and exited with an error, so its own stderr is shown,
        // or it could not be run at all, so the error of proc::Run is.
        fmt::print("upload: curl failed ({})\n", curl ? curl->err : curl.error().Text());
        return 1;
      }
    }
    ours.Add(mb / took[0]);
    theirs.Add(mb / took[1]);
    // Time over time, so above 1 means Upload was faster: 0.5 s against curl's 0.6 s is 400
    // against 333 MB/s, or 1.20x.
    ratio.Add(took[1] / took[0]);
  }
  fmt::print("upload: {} over implicit FTPS, curl {}: {}; {} rounds\n", ours.Text("{:.0f} MB/s"),
             theirs.Text("{:.0f} MB/s"), ratio.Text("{:.2f}x"), kRounds);
  return 0;
}
