/*
 * Polls on the caller's thread, testing the predicate before the deadline, so even a zero limit
 * tries once.
 */
#include "testing/wait_testing.h"

#include <thread>

namespace ovrin::test {

bool Eventually(const std::function<bool()>& pred, base::Duration limit) {
  auto end = base::Clock::now() + limit;
  while (!pred()) {
    if (base::Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ovrin::test
