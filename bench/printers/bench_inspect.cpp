// Inspect of a sliced file with 500 MB of G-code (deflated, as the slicer
// writes it) against `unzip -p FILE Metadata/plate_1.gcode | md5sum` in the
// same run, the two taking turns over several rounds; both must give the
// same digest. Inspect runs in a child process so that its peak resident
// memory can be read. Prints one line: the median and spread of each side.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <zip.h>

#include "bench/printers/rounds.h"
#include "internal/bambu/print.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "testing/temp_dir_testing.h"

namespace {

using namespace ovrin;
namespace proc = base::proc;

// Bytes of G-code before deflation, in decimal units, so that dividing by 1e6 in main gives
// exactly 500 MB. Both sides' rates refer to this unpacked size, not to the size of the zip.
constexpr uint64_t kGcode = 500'000'000;
constexpr int kRounds = 5;

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Inspect in a child: the digest (or the error), and the child's peak
// resident memory in KiB.
std::pair<std::string, long> inspectInChild(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return {"error: pipe", 0};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    auto p = bambu::Inspect(path);
    std::string out = p ? p->MD5 : "error: " + p.error().Text();
    // The text is short enough for the pipe to hold, so the child can write before the parent
    // reads. It then leaves through _exit, which runs no exit handlers and flushes no stdio
    // buffers copied from the parent.
    [[maybe_unused]] auto w = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[512];
  // The parent has closed its own write end, so a child that dies without writing gives end of
  // file here instead of a hang. The result is then an empty string, which main reports as a
  // digest mismatch.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  // wait4 gives the usage of this one child. RUSAGE_CHILDREN would give the largest of all
  // children waited for, the shell pipeline among them.
  rusage ru{};
  ::wait4(child, &status, 0, &ru);
  return {std::string(buf, size_t(std::max<ssize_t>(n, 0))), ru.ru_maxrss};
}

// G-code lines made on the fly as libzip asks for them.
struct Lines {
  // Bytes still to hand out; n counts the lines made, and pending holds what the last read left of
  // a line.
  uint64_t left = kGcode;
  uint64_t n = 0;
  std::string pending;
};

// The libzip source callback. Opening does not rewind the state, so one Lines serves a single
// pass.
zip_int64_t produce(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Lines*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: return 0;
    case ZIP_SOURCE_READ: {
      auto* out = static_cast<char*>(data);
      zip_uint64_t put = 0;
      while (put < len && s->left > 0) {
        if (s->pending.empty()) {
          s->n++;
          s->pending = fmt::format("G1 X{:.3f} Y{:.3f} E{:.5f} F{}\n", double(s->n % 25000) / 100.0,
                                   double((s->n * 7) % 25000) / 100.0, double(s->n % 997) / 1000.0, 1800 + s->n % 7);
        }
        // A line may straddle two reads, and the last one is cut so that the total is exactly
        // kGcode. The first line, "G1 X0.010 Y0.070 E0.00100 F1801", has 32 bytes with its
        // newline; with room for 10, those go out and 22 stay pending.
        size_t k = size_t(std::min<uint64_t>({s->pending.size(), len - put, s->left}));
        std::memcpy(out + put, s->pending.data(), k);
        s->pending.erase(0, k);
        put += k;
        s->left -= k;
      }
      // Zero, once left is used up, tells libzip that the data has ended.
      return zip_int64_t(put);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      // No field is marked valid, so the size stays unknown and libzip reads until the end.
      zip_stat_init(st);
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR: return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, -1);
    default: return -1;
  }
}

}  // namespace

int main() {
  test::TempDir dir("bench-inspect-");
  std::string path = dir / "big.gcode.3mf";
  {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // libzip pulls the data only in zip_close, so lines must live until then; the same holds for
    // info, which zip_source_buffer does not copy.
    Lines lines;
    zip_int64_t i = zip_file_add(z, "Metadata/plate_1.gcode", zip_source_function(z, produce, &lines), 0);
    zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_DEFLATE, 1);
    static const std::string info =
        R"(<?xml version="1.0"?><config><plate><metadata key="index" value="1"/></plate></config>)";
    zip_file_add(z, "Metadata/slice_info.config", zip_source_buffer(z, info.data(), info.size(), 0), 0);
    if (zip_close(z) != 0) {
      fmt::print("inspect: cannot write the sliced file\n");
      return 1;
    }
  }

  const double mb = double(kGcode) / 1e6;
  bench::Figures ours, theirs, ratio, resident;
  for (int round = 0; round < kRounds; round++) {
    double took[2] = {0, 0};
    std::string digest[2];
    for (int side : bench::Order(round)) {
      auto t = std::chrono::steady_clock::now();
      if (side == 0) {
        auto [d, rss] = inspectInChild(path);
        took[0] = since(t);
        digest[0] = d;
        resident.Add(double(rss) / 1024.0);
        continue;
      }
      // The path goes in as $0, so the shell never parses it as code. The exit status is that of
      // md5sum alone; a failing unzip shows up as a differing digest.
      auto anchor = proc::Run(base::Context::Background(),
                              {.path = "sh",
                               .args = {"-c", "unzip -p \"$0\" Metadata/plate_1.gcode | md5sum", path},
                               .stdoutMode = proc::Out::Capture});
      took[1] = since(t);
      if (!anchor || !anchor->exit.Ok()) {
        fmt::print("inspect: the anchor did not run\n");
        return 1;
      }
      digest[1] = anchor->out.substr(0, 32);
      // md5sum prints lowercase hex, and the comparison below is exact.
      for (auto& c : digest[1]) c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    if (digest[0] != digest[1]) {
      fmt::print("inspect: digests differ ({} against {})\n", digest[0], digest[1]);
      return 1;
    }
    ours.Add(mb / took[0]);
    theirs.Add(mb / took[1]);
    // Above 1 means Inspect was faster: 2 s against 3 s gives 1.50x.
    ratio.Add(took[1] / took[0]);
  }
  fmt::print("inspect: {} with {} resident, unzip | md5sum {}: {}; {} rounds\n", ours.Text("{:.0f} MB/s"),
             resident.Text("{:.1f} MiB"), theirs.Text("{:.0f} MB/s"), ratio.Text("{:.2f}x"), kRounds);
  return 0;
}
