// The runner's tests of one task's parts (its reporter, its pictures, its
// outbox) against the development service: a service with one machine and
// one task claimed by it, and faults for the task's endpoints.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/api.h"
#include "tools/devservice/devservice.h"

namespace ovrin::runner::testing {

// A fault for the next count requests of the task endpoint whose path ends in
// `endpoint` ("progress", "images").
inline devservice::Fault fault(const std::string& endpoint, int status, int count = 1,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(0), bool drop = false) {
  devservice::Fault f;
  f.method = "POST";
  f.path = "/tasks/\\d+/" + endpoint;
  f.count = count;
  f.status = status;
  f.delay = delay;
  f.drop = drop;
  return f;
}

// A service with one machine and one task claimed by it.
class TaskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.Start());
    token = svc.AddMachine("mac");
    api::Task t;
    t.Prompt = "make it so";
    id = svc.Enqueue(token, t);
    auto claimed = client().Claim(base::Context::Background());
    ASSERT_TRUE(claimed && *claimed);
    ASSERT_EQ((*claimed)->ID, id);
  }

  api::Client client() const { return api::Client(svc.URL(), token); }

  // The requests to the endpoint ("progress", "images") of the task (or of
  // another one), in order.
  std::vector<devservice::Request> requests(const std::string& endpoint) const { return requests(endpoint, id); }
  std::vector<devservice::Request> requests(const std::string& endpoint, int64_t task) const {
    std::vector<devservice::Request> out;
    for (auto& r : svc.Requests())
      if (r.path.ends_with("/tasks/" + std::to_string(task) + "/" + endpoint)) out.push_back(r);
    return out;
  }

  devservice::Service svc;
  std::string token;
  int64_t id = 0;
};

}  // namespace ovrin::runner::testing
