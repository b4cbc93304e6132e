// The approval inbox: the open permission questions of this machine's running
// tasks, fetched while any task runs, shown on the panel with a dot on the
// menu-bar item, announced once each by a notification, and answered from
// the panel.
#include <fmt/format.h>

#include "menubar/lifecycle.h"

namespace ovrin::menubar {

void app::watchApprovals() {
  while (ctx_.Sleep(timings_.watch)) {
    std::vector<api::Approval> list;
    // Questions come only from running tasks: with none, nothing is asked
    // and the inbox empties.
    if (!work_->State().Tasks.empty()) {
      auto cfg = store_.Load();
      if (!cfg) continue;
      auto fetched = api::Client(cfg->Server, cfg->Token).Approvals(ctx_);
      if (!fetched) continue;  // the last list stays; the runner's own line tells of the service
      list = std::move(*fetched);
    }
    desktop_.PostAndWait(ctx_, [this, list = std::move(list)]() mutable { setApprovals(std::move(list)); });
  }
}

void app::setApprovals(std::vector<api::Approval> list) {
  if (list.empty() != panel_.approvals.Peek().empty()) desktop_.SetTrayDot(!list.empty());
  panel_.approvals.Set(list);
  for (auto& a : list) {
    if (told_.count(a.ID) || !desktop_.NotificationsSupported()) continue;
    told_.insert(a.ID);
    desktop_.Notify({.id = fmt::format("approval-{}", a.ID), .title = "A task needs you", .body = a.Prompt},
                    [this] { show(); });
  }
}

void app::answer(int64_t id, bool approve) {
  auto cfg = store_.Load();
  if (!cfg) return fail(cfg.error());
  api::Client client(cfg->Server, cfg->Token);
  auto r = client.Answer(ctx_, id, approve);
  // The answered card goes at once rather than at the next fetch.
  if (auto fresh = client.Approvals(ctx_); fresh) {
    desktop_.PostAndWait(ctx_, [this, list = std::move(*fresh)]() mutable { setApprovals(std::move(list)); });
  }
  // 409: the question is no longer open (answered elsewhere, or its task ended).
  if (!r && base::StatusOf(r.error()) != 409) fail(r.error());
}

}  // namespace ovrin::menubar
