// The update checker: once a day, and when the user asks, it reads the build's
// update feed (a JSON document {"version": "1.4.0", "url": "https://…"}) and
// says when a newer version than this one is out. It downloads and runs
// nothing: the user gets the download page. The feed's address is a setting
// of the build; a build without one has no checker.
//
//   updater u(feed, base::RunnerVersion(), {.found = ..., .upToDate = ..., .failed = ...});
//   u.Start(ctx);        // the daily check, on a thread of its own
//   u.CheckNow();        // from the panel
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace ovrin::menubar {

// "this build has no update feed"
const base::Error& NoFeed();

struct Release {
  std::string version;
  std::string url;  // the download page: an http or https address
};

// Whether version a is newer than b: dot-separated numbers compared in order
// (a missing part is 0; a part's leading digits count, "2-beta" is 2). Any
// version is newer than an empty one.
bool newerVersion(std::string_view a, std::string_view b);

// Reads the feed and returns the release when it is newer than current.
// Errors: transport failures, "the update feed answered 404 Not Found",
// "the update feed is not readable".
base::Result<std::optional<Release>> readFeed(const base::Context& ctx, const std::string& feed,
                                              const std::string& current);

class updater {
 public:
  struct Hooks {
    std::function<void(const Release&)> found;       // a newer version (once per version per run)
    std::function<void()> upToDate;                  // a check the user asked for found nothing
    std::function<void(const base::Error&)> failed;  // a check the user asked for failed
  };
  updater(std::string feed, std::string current, Hooks hooks, base::Duration every = std::chrono::hours(24));
  // Ends and joins the checking thread.
  ~updater();

  // Starts the checking thread (no thread without a feed); it ends with ctx.
  void Start(const base::Context& ctx);
  // Asks for a check at once; without a feed, `failed` hears NoFeed() at once.
  void CheckNow();
  // Whether the build has a feed to check.
  bool HasFeed() const { return !feed_.empty(); }

 private:
  void loop(base::Context ctx);
  std::string feed_, current_;
  Hooks hooks_;
  base::Duration every_;
  base::Notice now_;
  std::string announced_;  // the version last announced (checking thread only)
  base::CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace ovrin::menubar
