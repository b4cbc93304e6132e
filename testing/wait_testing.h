// Waiting in a test for something that another thread or process brings
// about, within a time limit rather than a fixed sleep:
//
//   ASSERT_TRUE(test::Eventually([&] { return svc.Requests().size() == 2; }));
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/context.h"

namespace ovrin::test {

// Polls pred every few milliseconds until it holds (true) or limit passes
// (false).
bool Eventually(const std::function<bool()>& pred, base::Duration limit = std::chrono::seconds(10));

}  // namespace ovrin::test
