// The log lines written while a test runs, captured in place of standard
// error for as long as the capture lives:
//
//   test::Logs logs;
//   ...
//   EXPECT_THAT(logs.lines(), Contains(HasSubstr("the service answered 503")));
#pragma once

#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace ovrin::test {

class Logs {
 public:
  // Takes the log's lines from now on, from every thread.
  Logs();
  // Gives the log back to the sink it had before.
  ~Logs();
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  // The lines so far, in order.
  std::vector<std::string> lines() const;

 private:
  base::LogSink prev_;
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ OVRIN_GUARDED_BY(mu_);
};

}  // namespace ovrin::test
