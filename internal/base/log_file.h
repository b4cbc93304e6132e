// The log on disk: while installed, every log line also goes to a file that
// only its owner can read (0600). When a line would take it past its size
// limit the file is set aside as NAME.1 (NAME.1 becoming NAME.2, and so on,
// the oldest beyond `keep` dropped) and a fresh one begun, so the log never
// grows without bound. A line that cannot be written (a full disk) is left
// out of the file; standard error still has it.
//
//   auto file = base::LogFile::Open(home + "/ovrin-runner.log");
//   if (file) (*file)->Install();   // until *file is destroyed
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ovrin::base {

class LogFile {
 public:
  struct Options {
    size_t maxBytes = 1u << 20;  // about 1 MiB a file
    int keep = 3;                // files set aside
  };
  // Opens (or makes) the file for appending and makes it private. Error: it
  // cannot be opened.
  static Result<std::unique_ptr<LogFile>> Open(std::string path, Options o);
  static Result<std::unique_ptr<LogFile>> Open(std::string path) { return Open(std::move(path), Options{}); }
  // Ends the tee (when installed) and closes the file.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // From now on the log's lines go to this file too (base::SetLogTee).
  void Install();
  // Appends one whole line, setting the file aside first when it would grow
  // past the limit. The log calls it under its lock; call it directly only
  // when the file is not installed.
  void Write(std::string_view line);
  const std::string& Path() const { return path_; }

 private:
  LogFile(std::string path, Options o, int fd, size_t size);
  void rotate();

  std::string path_;
  Options o_;
  int fd_;
  size_t size_;
  bool installed_ = false;
};

}  // namespace ovrin::base
