// ovrin-fakeagent: a scripted stand-in for a coding agent, for tests.
//
// It replays a script, a file of JSON lines, one step per line (blank lines
// and lines starting with "#" are skipped):
//
//   {"expect": "exact line"}           read one line of standard input (without
//                                      its "\n") and require exactly this text
//   {"expect": {"method": "x", "id": 3}}
//                                      read one line that is a JSON object whose
//                                      given fields are equal to these
//   {"print": "line"}                  write one line to standard output
//   {"print": {...}}                   write one JSON value as one line
//   {"write": "text"}                  write text to standard output as is
//   {"stderr": "text"}                 write text (as is) to standard error
//   {"sleep_ms": 200}                  sleep
//   {"exit": 3}                        end with this status
//   {"sigint": "ignore" | "exit"}      from then on, ignore SIGINT, or end with
//                                      status 130 on it (default: killed by it);
//                                      with "exit", FAKEAGENT_LOG gets {"sigint": pid}
//   {"grandchild": true | "file"}      start a child that sleeps for an hour in
//                                      this process group (holding the standard
//                                      streams), and write its pid to the file
//                                      (relative to the working folder) or to
//                                      standard error
//   {"long_line": 52428800, "prefix": "...", "suffix": "..."}
//                                      write one line of that many "x" bytes
//                                      between the optional prefix and suffix
//   {"write_file": {"path": "rel/or/abs", "content": "..."}}
//                                      write a file (relative to the working
//                                      folder; folders are made)
//   {"read_stdin_to_eof": true}        read the rest of standard input; it is
//                                      {{stdin}} from then on
//   {"wait_stdin_eof": true}           read and drop standard input to its end
//   {"close_stdout": true}             close standard output, keep running
//
// When the script ends, the program exits with status 0. A failed expect
// writes why to standard error and exits with status 97 (98 at the end of
// input).
//
// Which script: the file named by FAKEAGENT_SCRIPT; or, when FAKEAGENT_SCRIPTS
// names a folder, "<first word of the prompt>.jsonl" in it, the prompt being
// all of standard input (read at start, as Claude Code reads it in print
// mode). With FAKEAGENT_SCRIPT and a "-p" argument the prompt is read from
// standard input at start too.
//
// Placeholders in printed text, file contents and paths: {{prompt}},
// {{stdin}}, {{cwd}}, {{arg:N}} (argument N, 1 being the first after the
// program name), {{env:NAME}}. Inside a JSON print they are replaced within
// its strings, so they come out JSON-escaped.
//
// "auth status" (the first two arguments) prints FAKEAGENT_AUTH, or a
// logged-in record, and exits 0 (after FAKEAGENT_AUTH_SLEEP_MS, when set).
//
// When FAKEAGENT_ANSWERS names a file holding a JSON object, a start whose
// arguments, joined by single blanks, are one of its keys answers at once and
// runs no script: the key's value {"out": "...", "err": "...", "exit": 0,
// "sleep_ms": 0} (each member optional) says what it writes to standard output
// and standard error, how long it sleeps first, and its exit status. Programs
// that answer a few plain commands before their conversation ("--version", a
// settings command) are played this way.
//
// When FAKEAGENT_LOG names a file, every start appends one JSON line to it:
// {"argv": [...], "cwd": "...", "pid": 123, "env": ["NAME=value", ...]}.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using json = nlohmann::ordered_json;

std::vector<std::string> args;  // argv[1..]
std::string promptText, stdinText, cwd;

[[noreturn]] void die(int code, const std::string& why) {
  std::string line = "fakeagent: " + why + "\n";
  [[maybe_unused]] auto w = ::write(2, line.data(), line.size());
  std::_Exit(code);
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(size_t(w));
  }
}

// Standard input, read through one buffer so that lines and "the rest" agree.
struct input {
  std::string buf;
  bool eof = false;

  bool more() {
    if (eof) return false;
    char chunk[65536];
    ssize_t n;
    do {
      n = ::read(0, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      eof = true;
      return false;
    }
    buf.append(chunk, size_t(n));
    return true;
  }
  std::optional<std::string> line() {
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      if (!more()) {
        if (buf.empty()) return std::nullopt;
        return std::exchange(buf, {});
      }
    }
  }
  std::string rest() {
    while (more()) {
    }
    return std::exchange(buf, {});
  }
} in;

std::string expand(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    std::string name = text.substr(open + 2, close - open - 2);
    if (name == "prompt") {
      out += promptText;
    } else if (name == "stdin") {
      out += stdinText;
    } else if (name == "cwd") {
      out += cwd;
    } else if (name.rfind("arg:", 0) == 0) {
      size_t n = std::strtoul(name.c_str() + 4, nullptr, 10);
      if (n >= 1 && n <= args.size()) out += args[n - 1];
    } else if (name.rfind("env:", 0) == 0) {
      const char* v = std::getenv(name.c_str() + 4);
      if (v) out += v;
    } else {
      out.append(text, open, close + 2 - open);
    }
    i = close + 2;
  }
  out.append(text, i, std::string::npos);
  return out;
}

void expandAll(json& j) {
  if (j.is_string()) {
    j = expand(j.get<std::string>());
  } else if (j.is_structured()) {
    for (auto& v : j) expandAll(v);
  }
}

std::string resolve(const std::string& path) {
  std::string p = expand(path);
  return !p.empty() && p[0] == '/' ? p : cwd + "/" + p;
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) die(96, "cannot write " + path);
}

bool matches(const json& want, const json& got) {
  if (!want.is_object()) return want == got;
  if (!got.is_object()) return false;
  for (auto it = want.begin(); it != want.end(); ++it) {
    auto g = got.find(it.key());
    if (g == got.end() || !matches(it.value(), *g)) return false;
  }
  return true;
}

char sigintLine[64];
size_t sigintLength = 0;
const char* logPath = nullptr;

void onSigint(int) {
  if (logPath) {
    int fd = ::open(logPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] auto w = ::write(fd, sigintLine, sigintLength);
      ::close(fd);
    }
  }
  std::_Exit(130);
}

void step(const json& s) {
  if (auto e = s.find("expect"); e != s.end()) {
    auto line = in.line();
    if (!line) die(98, "expected " + e->dump() + ", got the end of input");
    if (e->is_string()) {
      if (*line != e->get<std::string>()) die(97, "expected " + e->dump() + ", got " + json(*line).dump());
    } else {
      json got = json::parse(*line, nullptr, false);
      if (got.is_discarded() || !matches(*e, got)) die(97, "expected " + e->dump() + ", got " + json(*line).dump());
    }
  } else if (auto p = s.find("print"); p != s.end()) {
    std::string text;
    if (p->is_string()) {
      text = expand(p->get<std::string>());
    } else {
      json v = *p;
      expandAll(v);
      text = v.dump();
    }
    writeAll(1, text + "\n");
  } else if (auto raw = s.find("write"); raw != s.end()) {
    writeAll(1, expand(raw->get<std::string>()));
  } else if (auto err = s.find("stderr"); err != s.end()) {
    writeAll(2, expand(err->get<std::string>()));
  } else if (auto ms = s.find("sleep_ms"); ms != s.end()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms->get<int64_t>()));
  } else if (auto code = s.find("exit"); code != s.end()) {
    std::_Exit(code->get<int>());
  } else if (auto sig = s.find("sigint"); sig != s.end()) {
    if (*sig == "ignore") {
      ::signal(SIGINT, SIG_IGN);
    } else {
      logPath = std::getenv("FAKEAGENT_LOG");
      sigintLength = size_t(std::snprintf(sigintLine, sizeof sigintLine, "{\"sigint\":%d}\n", int(::getpid())));
      ::signal(SIGINT, onSigint);
    }
  } else if (auto gc = s.find("grandchild"); gc != s.end()) {
    // SIGINT stays blocked until the child ignores it, so that it never runs
    // this process's handler.
    sigset_t intr, old;
    sigemptyset(&intr);
    sigaddset(&intr, SIGINT);
    ::sigprocmask(SIG_BLOCK, &intr, &old);
    pid_t pid = ::fork();
    if (pid < 0) die(96, "fork failed");
    if (pid == 0) {
      ::signal(SIGINT, SIG_IGN);  // only a kill ends it
      ::sigprocmask(SIG_SETMASK, &old, nullptr);
      for (;;) ::sleep(3600);
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    std::string text = std::to_string(pid) + "\n";
    if (gc->is_string()) {
      writeFile(resolve(gc->get<std::string>()), text);
    } else {
      writeAll(2, text);
    }
  } else if (auto n = s.find("long_line"); n != s.end()) {
    std::string prefix = s.value("prefix", ""), suffix = s.value("suffix", "");
    writeAll(1, expand(prefix));
    std::string chunk(1 << 20, 'x');
    for (int64_t left = n->get<int64_t>(); left > 0; left -= int64_t(chunk.size())) {
      writeAll(1, std::string_view(chunk).substr(0, size_t(std::min<int64_t>(left, int64_t(chunk.size())))));
    }
    writeAll(1, expand(suffix) + "\n");
  } else if (auto wf = s.find("write_file"); wf != s.end()) {
    writeFile(resolve(wf->value("path", "")), expand(wf->value("content", "")));
  } else if (s.contains("read_stdin_to_eof")) {
    stdinText = in.rest();
    if (promptText.empty()) promptText = stdinText;
  } else if (s.contains("wait_stdin_eof")) {
    in.rest();
  } else if (s.contains("close_stdout")) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  } else {
    die(96, "unknown step " + s.dump());
  }
}

void logStart(const char* argv0) {
  const char* path = std::getenv("FAKEAGENT_LOG");
  if (!path || !*path) return;
  json rec;
  rec["argv"] = json::array({argv0});
  for (const auto& a : args) rec["argv"].push_back(a);
  rec["cwd"] = cwd;
  rec["pid"] = int(::getpid());
  rec["env"] = json::array();
  for (char** e = environ; e && *e; ++e) rec["env"].push_back(*e);
  std::string line = rec.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) die(96, std::string("cannot open the log ") + path);
  writeAll(fd, line);  // one write, so that runs at once do not mix their lines
  ::close(fd);
}

std::string firstWord(const std::string& text) {
  std::istringstream s(text);
  std::string w;
  s >> w;
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_DFL);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::error_code ec;
  cwd = std::filesystem::current_path(ec).string();
  logStart(argv[0]);

  if (args.size() >= 2 && args[0] == "auth" && args[1] == "status") {
    if (const char* ms = std::getenv("FAKEAGENT_AUTH_SLEEP_MS")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
    }
    const char* auth = std::getenv("FAKEAGENT_AUTH");
    std::string text =
        auth ? auth
             : R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"max"})";
    writeAll(1, text + "\n");
    return 0;
  }

  if (const char* answers = std::getenv("FAKEAGENT_ANSWERS"); answers && *answers) {
    std::ifstream f(answers);
    json table = json::parse(f, nullptr, false);
    if (table.is_discarded() || !table.is_object()) die(96, std::string("cannot read the answers ") + answers);
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    if (auto it = table.find(line); it != table.end() && it->is_object()) {
      if (auto ms = it->value("sleep_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      writeAll(1, it->value("out", ""));
      writeAll(2, it->value("err", ""));
      return it->value("exit", 0);
    }
  }

  std::string script;
  const char* folder = std::getenv("FAKEAGENT_SCRIPTS");
  const char* file = std::getenv("FAKEAGENT_SCRIPT");
  bool printMode = false;
  for (const auto& a : args) printMode = printMode || a == "-p";
  if (folder && *folder) {
    promptText = stdinText = in.rest();
    std::string word = firstWord(promptText);
    if (word.empty() || word.find('/') != std::string::npos || word[0] == '.') {
      die(96, "no script for the prompt " + json(promptText).dump());
    }
    script = std::string(folder) + "/" + word + ".jsonl";
  } else if (file && *file) {
    script = file;
    if (printMode) promptText = stdinText = in.rest();
  } else {
    die(96, "set FAKEAGENT_SCRIPT or FAKEAGENT_SCRIPTS");
  }

  std::ifstream f(script);
  if (!f) die(96, "cannot read the script " + script);
  std::string line;
  int number = 0;
  while (std::getline(f, line)) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    json s = json::parse(line, nullptr, false);
    if (s.is_discarded() || !s.is_object()) die(96, script + ":" + std::to_string(number) + ": not a JSON object");
    try {
      step(s);
    } catch (const json::exception& e) {
      die(96, script + ":" + std::to_string(number) + ": " + e.what());
    }
  }
  return 0;
}
