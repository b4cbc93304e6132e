// Reading Claude Code's stream: parseClaude over about 200 MB of realistic
// output lines (assistant text, tool calls, tool results with text and with
// screenshots), against python3 decoding the same lines with its json
// module; then the peak memory of reading a stream with one 10 MB picture
// line, measured in a fresh process.
//
//   bench_claude_parse            prints one line
//   bench_claude_parse memory F   (internal) reads F and exits
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/support/bench_support.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/program/internal.h"
#include "testing/temp_dir_testing.h"

namespace {

using namespace ovrin;
using json = nlohmann::ordered_json;

// Generates a stream of JSON lines in a temp folder, then times parseFile and a python3 loop over
// it in turn, keeping the fastest of three rounds for each. For memory, main starts its own
// executable again through peakOf, once idle and once reading, and reports the difference. Those
// child runs enter the same main with two arguments and leave it before any set-up. The counts
// that parseFile gathers let main check that the parse really took place.
constexpr size_t kStreamSize = 200u * 1000 * 1000;

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

std::string prose(std::mt19937_64& rng, size_t words) {
  // Quotes, tabs, newlines and backslashes must be escaped in JSON, and the accented words and the
  // arrow are multi-byte UTF-8, so the parser has to do more than copy plain ASCII.
  static const char* vocabulary[] = {
      "the",   "file", "function", "returns", "a",      "value",  "\"quoted\"",      "with", "newlines\n", "tabs\t",
      "naïve", "café", "→",        "test",    "passes", "error:", "src/main.cpp:42", "{",    "}",          "\\path"};
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    out += vocabulary[rng() % std::size(vocabulary)];
    out += ' ';
  }
  return out;
}

// About size bytes of stream lines; pictures take roughly half of the bytes.
// With pictureOnly, one picture line between the first and the last line.
void writeStream(const std::string& path, size_t size, size_t pictureBytes, bool pictureOnly = false) {
  // The fixed seed makes the generator give the same sequence on every run, so results from
  // different runs compare the same input.
  std::mt19937_64 rng(7);
  std::string out;
  out.reserve(size + (1 << 20));
  // Encoded once and reused in each picture line. Base64 turns 3 bytes into 4 characters: 150 *
  // 1024 = 153600 raw bytes become 204800.
  std::string picture = base::EncodeBase64(randomBytes(rng, pictureBytes));
  json init = {{"type", "system"},
               {"subtype", "init"},
               {"session_id", "0b7a4b1e-5d0c-4a53-9f00-6f1b2c3d4e5f"},
               {"tools", {"Bash", "Read", "Edit", "mcp__ovrin__search"}},
               {"model", "some-model"}};
  out += init.dump() + "\n";
  int n = 0;
  // The init line alone already exceeds the size of 1 that main passes for the picture file, so
  // the second condition is what lets the loop run there, exactly once.
  while (out.size() < size || (pictureOnly && n == 0)) {
    ++n;
    std::string id = fmt::format("toolu_{:08d}", n);
    json line;
    // Of every ten lines three are text, three tool calls, three text results, and the one with
    // remainder 9 reaches default and carries the picture.
    switch (pictureOnly ? 9 : n % 10) {
      case 0:
      case 1:
      case 2:
        // The extra braces around content make it an array holding one object; a plain list of
        // string-keyed pairs would become an object instead.
        line = {{"type", "assistant"},
                {"message",
                 {{"id", "msg_" + id},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"content", {{{"type", "text"}, {"text", prose(rng, 150)}}}},
                  {"usage", {{"input_tokens", 1200}, {"output_tokens", 300}}}}},
                {"parent_tool_use_id", nullptr},
                {"session_id", "0b7a4b1e-5d0c-4a53-9f00-6f1b2c3d4e5f"}};
        break;
      case 3:
      case 4:
      case 5:
        line = {{"type", "assistant"},
                {"message",
                 {{"content",
                   {{{"type", "tool_use"},
                     {"id", id},
                     {"name", "Bash"},
                     {"input", {{"command", "cd src && make -j8 test"}, {"description", "Run the tests"}}}}}}}},
                {"parent_tool_use_id", nullptr},
                {"session_id", "0b7a4b1e-5d0c-4a53-9f00-6f1b2c3d4e5f"}};
        break;
      case 6:
      case 7:
      case 8:
        line = {{"type", "user"},
                {"message",
                 {{"role", "user"},
                  {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", prose(rng, 900)}}}}}},
                {"parent_tool_use_id", nullptr},
                {"session_id", "0b7a4b1e-5d0c-4a53-9f00-6f1b2c3d4e5f"}};
        break;
      default:
        line = {{"type", "user"},
                {"message",
                 {{"role", "user"},
                  {"content",
                   {{{"type", "tool_result"},
                     {"tool_use_id", id},
                     {"content",
                      {{{"type", "text"}, {"text", "Screenshot taken"}},
                       {{"type", "image"},
                        {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", picture}}}}}}}}}}},
                {"parent_tool_use_id", nullptr},
                {"session_id", "0b7a4b1e-5d0c-4a53-9f00-6f1b2c3d4e5f"}};
        break;
    }
    // dump() without an indent writes no line breaks and escapes those inside strings, so each
    // record stays on one line.
    out += line.dump() + "\n";
  }
  out += json({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Done."}}).dump() + "\n";
  if (!base::fs::WriteFile(path, out)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

struct counts {
  size_t events = 0, pictureBytes = 0;
  std::string result;
};

counts parseFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::exit(1);
  counts c;
  // Nothing here fires this signal; the reader just requires one.
  base::Signal never;
  program::lineReader lines(fd, never);
  auto r = program::parseClaude(
      lines, [](const std::string&) {},
      [&](const program::Event& e) {
        ++c.events;
        // Only the size is added up; keeping the data would add the benchmark's own memory to the
        // peak being measured.
        if (e.Picture) c.pictureBytes += e.Picture->Data.size();
      });
  c.result = r.Result;
  ::close(fd);
  return c;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The peak resident memory of a fresh process reading path, in bytes.
size_t peakOf(const std::string& self, const std::string& path, bool parse) {
  pid_t pid = ::fork();
  // The child turns into this same program in its memory or idle mode. If exec fails, _exit leaves
  // without running the parent's exit handlers, and 127 is caught by the status check below.
  if (pid == 0) {
    ::execl(self.c_str(), self.c_str(), parse ? "memory" : "idle", path.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  // wait4 fills this for the one child waited for; RUSAGE_CHILDREN would give the largest of all
  // children so far, the python3 runs included.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the memory run of %s failed\n", path.c_str());
    std::exit(1);
  }
  // Linux reports ru_maxrss in units of 1024 bytes.
  return size_t(ru.ru_maxrss) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "memory") return parseFile(argv[2]).events == 0 ? 1 : 0;
  if (argc == 3 && std::string(argv[1]) == "idle") return 0;

  auto dir = base::fs::MakeTempDir(test::TempRoot(), "bench-claude-parse-");
  if (!dir) return 1;
  const std::string stream = *dir + "/stream.jsonl", big = *dir + "/big.jsonl";
  writeStream(stream, kStreamSize, 150 * 1024);
  // The real size is read back because the loop stops only after passing the target, and the
  // result line follows.
  size_t bytes = base::fs::ReadFile(stream).value_or("").size();

  // The interpreter itself, not a version manager's shim in front of it.
  auto interpreter = bench::realPython();
  if (!interpreter) {
    std::fprintf(stderr, "python3 is not installed\n");
    return 1;
  }
  // Start values far above any real time, so the first round replaces them. The minimum keeps the
  // round least disturbed by other load.
  double ours = 1e9, python = 1e9;
  counts c;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    c = parseFile(stream);
    ours = std::min(ours, seconds(std::chrono::steady_clock::now() - t0));

    t0 = std::chrono::steady_clock::now();
    // The argument after the -c script becomes $0, so the interpreter's path needs no quoting
    // within the script. The time includes starting the shell and python3.
    auto py = base::proc::Run(
        base::Context::Background(),
        {.path = "/bin/sh",
         .args = {"-c", "exec \"$0\" -c 'import sys,json\nfor l in sys.stdin: json.loads(l)' < " + stream,
                  *interpreter},
         .stderrMode = base::proc::Out::Capture});
    if (!py || !py->exit.Ok()) {
      std::fprintf(stderr, "python3 failed: %s\n", py ? py->err.c_str() : py.error().Text().c_str());
      return 1;
    }
    python = std::min(python, seconds(std::chrono::steady_clock::now() - t0));
  }
  if (c.result != "Done." || c.pictureBytes == 0) {
    std::fprintf(stderr, "the stream was not read right\n");
    return 1;
  }

  // One 10 MB picture line among a few small ones.
  const size_t pictureLine = 10 * 1000 * 1000;
  // 7,500,000 raw bytes become 10,000,000 base64 characters, the length the ratio below divides
  // by.
  writeStream(big, 1, pictureLine * 3 / 4, true);
  auto self = base::proc::ExecutablePath().value_or(argv[0]);
  // The idle run loads the same executable but reads nothing, which gives the baseline to
  // subtract.
  size_t idle = peakOf(self, big, false);
  size_t peak = peakOf(self, big, true);
  if (!std::getenv("BENCH_KEEP")) (void)base::fs::RemoveAll(*dir);

  // Decimal megabytes. The speed ratio is python3's time over ours: 1.5 s against 0.5 s prints
  // 3.00x, so above 1 parseClaude is faster.
  double mb = double(bytes) / 1e6;
  std::printf(
      "bench_claude_parse: parseClaude %.0f MB/s, python3 json %.0f MB/s (%.2fx); "
      "10 MB picture line: peak %.1f MB above an idle process's %.1f MB (%.1fx the line)\n",
      mb / ours, mb / python, python / ours, double(peak - idle) / 1e6, double(idle) / 1e6,
      double(peak - idle) / double(pictureLine));
  return 0;
}
