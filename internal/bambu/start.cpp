/*
 * Sends one print command, then waits until the printer's state or its answer settles the matter.
 * Both subscriptions open before the request goes out, so nothing that arrives right after it is
 * missed. Success is read only from the status; a reply can only end the wait with a failure.
 */
#include <fmt/format.h>

#include "internal/bambu/print.h"
#include "internal/base/cleanup.h"
#include "internal/base/text.h"

namespace ovrin::bambu {

using base::Fail;
using nlohmann::json;

Result<void> Watcher::Start(const base::Context& ctx, const Plan& plan, const Model& model,
                            const std::string& remoteName, const std::string& jobName) {
  if (model.StartURL.empty()) return Fail(fmt::format("Ovrin does not start prints on the {} yet", model.Name));
  auto [replies, stopReplies] = listen();
  auto [changed, stopChanges] = Subscribe();
  base::Cleanup undo([a = stopReplies, b = stopChanges] {
    a();
    b();
  });

  if (auto r = request(printCommand(next(), plan, model, remoteName, jobName)); !r) return r;

  auto [wctx, cancel] = base::WithTimeout(ctx, opts_.startLimit);
  for (;;) {
    int w = base::WaitFirst({base::On(wctx), base::On(changed), base::OnReadable(replies)});
    if (w == 0) {
      cancel();
      return Fail("the printer did not start within 90 seconds; look at its screen");
    }
    if (w == 1) {
      // A wake says only that something changed, so the status is read afresh; one that settles
      // nothing for this job keeps the loop waiting.
      bambu::Status s = Status();
      // The job's name tells this print from one that was already there.
      if ((s.State == "preparing" || s.State == "printing") && s.Job == jobName) return base::Ok();
      if (s.State == "failed" && s.Job == jobName) return Fail(refusedPrint(s.Error));
      continue;
    }
    auto reply = replies.TryPop();
    if (!reply) continue;
    auto cmd = reply->find("command");
    if (cmd == reply->end() || !cmd->is_string() || *cmd != "project_file") continue;
    auto result = reply->find("result");
    if (result == reply->end() || !result->is_string()) continue;
    const std::string& word = result->get_ref<const std::string&>();
    // Any other result word, success included, proves no start and leaves the decision to the
    // status.
    if (!base::EqualFoldASCII(word, "fail") && !base::EqualFoldASCII(word, "failed")) continue;
    auto reason = reply->find("reason");
    // A missing or non-string reason becomes empty text. Bytes are made valid UTF-8 before folding
    // and clipping, which work on text.
    return Fail(
        refusedPrint(reason != reply->end() && reason->is_string()
                         ? base::Clip(base::FoldSpace(base::ValidUTF8(reason->get_ref<const std::string&>())), 500)
                         : ""));
  }
}

}  // namespace ovrin::bambu
