// Helpers for the tests that run the scripted fake agent (tools/fakeagent):
// its path, its scripts and logs, and the processes it leaves. Temporary
// folders and the environment come from the test support library.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "testing/env_testing.h"
#include "testing/temp_dir_testing.h"

namespace ovrin::program::testing {

using json = nlohmann::ordered_json;

inline std::string fakeAgent() { return OVRIN_FAKEAGENT; }

// Writes a script of steps and returns its path.
inline std::string writeScript(const std::string& path, const std::vector<json>& steps) {
  std::string text;
  for (const auto& s : steps) text += s.dump() + "\n";
  EXPECT_TRUE(base::fs::WriteFile(path, text, 0600).has_value());
  return path;
}

inline std::string readText(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

// The JSON lines of a log file.
inline std::vector<json> readLog(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// True while pid runs (a zombie waiting to be reaped counts as gone).
inline bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() || all[close + 2] != 'Z';
}

// Waits a little for pid to be gone (a killed process takes a moment).
inline bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline pid_t pidIn(const std::string& path) {
  std::string text = readText(path);
  return text.empty() ? 0 : pid_t(std::stol(text));
}

}  // namespace ovrin::program::testing
