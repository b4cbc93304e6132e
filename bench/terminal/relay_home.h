// What both terminal benchmarks start from: a private home folder whose
// "claude" is the given script, first on the search path; a development
// service with one machine; and the home's configuration paired with it,
// terminals allowed. A terminal host started in the home is stopped when
// this goes.
//
//   auto home = bench::RelayHome::Make("bench-flood-", "#!/bin/sh\nexec sleep 600\n");
//   if (!home) return fail(home.error().Text());
//   (*home)->svc.Terminals().WaitMachine((*home)->token, 10s);
#pragma once

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/cleanup.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/config/config.h"
#include "internal/mc/mc.h"
#include "testing/temp_dir_testing.h"
#include "tools/devservice/devservice.h"

namespace ovrin::bench {

struct RelayHome {
  static base::Result<std::unique_ptr<RelayHome>> Make(std::string_view prefix, std::string_view agent) {
    std::unique_ptr<RelayHome> h;
    try {
      h.reset(new RelayHome(prefix));
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
    if (auto r = base::fs::WriteFile(h->home + "/claude", std::string(agent), 0755); !r) return base::Fail(r.error());
    ::setenv("PATH", (h->home + ":" + std::getenv("PATH")).c_str(), 1);
    if (auto r = h->svc.Start(); !r) return base::Fail(r.error());
    h->token = h->svc.AddMachine("bench");
    auto store = config::Store::OpenAt(h->home);
    if (!store) return base::Fail(store.error());
    if (auto r = store->Update([&](config::Config& c) {
          c.Server = h->svc.URL();
          c.Token = h->token;
          c.Terminals = true;
          return base::Ok();
        });
        !r)
      return base::Fail(r.error());
    h->store.emplace(std::move(*store));
    return h;
  }

  test::TempDir dir;
  const std::string home = dir.path;
  devservice::Service svc;
  std::string token;
  std::optional<config::Store> store;

 private:
  explicit RelayHome(std::string_view prefix) : dir(prefix) {}
  base::Cleanup<std::function<void()>> stopHost_{[this] { (void)mc::Stop(home); }};
};

}  // namespace ovrin::bench
