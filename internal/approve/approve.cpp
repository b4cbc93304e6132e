#include "internal/approve/approve.h"

#include <unistd.h>

#include <charconv>

#include "internal/base/crypto.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"

namespace ovrin::approve {

namespace {

// How long the bridge waits between reading a question that is still open.
base::Duration pollInterval() {
  std::string ms = base::proc::Getenv("OVRIN_APPROVE_POLL_MS");
  long long v = 0;
  auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), v);
  if (ms.empty() || ec != std::errc() || end != ms.data() + ms.size() || v < 1) return kPollInterval;
  return std::chrono::milliseconds(v);
}

// A service answer that refuses the question for good: 4xx, except a timeout
// (408) and a slow-down (429), which pass like network errors.
bool refused(const base::Error& err) {
  int status = base::StatusOf(err);
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

}  // namespace

std::string QuestionKey(std::string_view useID, std::string_view tool, std::string_view input) {
  std::string material;
  material.reserve(tool.size() + 1 + input.size());
  material.append(tool).append("\n").append(input);
  std::string digest = base::Sha256(material).substr(0, 16);
  // The first 60 bytes exactly; a character broken by the cut becomes U+FFFD,
  // as it would on the wire anyway, so that the key is always valid text.
  std::string id = base::ValidUTF8(useID.substr(0, std::min<size_t>(useID.size(), 60)));
  return id + ":" + base::Hex(digest);
}

std::pair<bool, std::string> Ask(const base::Context& ctx, const api::Client& client, const std::string& useID,
                                 const std::string& label, base::Duration interval, const std::string& input) {
  if (label.empty() || input.empty()) return {false, std::string(kNotUnderstood)};
  const std::string key = QuestionKey(useID, label, input);
  bool posted = false;
  int64_t id = 0;
  for (;;) {
    base::Result<api::Question> q = posted ? client.Asked(ctx, id) : client.Ask(ctx, key, label, input);
    if (q) {
      if (!posted) {
        posted = true;
        id = q->ID;
      }
      if (q->Status == "approved") return {true, ""};
      if (q->Status == "denied") return {false, std::string(kUserDenied)};
    } else if (refused(q.error())) {
      return {false, std::string(kCouldNotAsk) + q.error().Text()};
    }
    if (!ctx.Sleep(interval)) return {false, std::string(kStopped)};
  }
}

program::Asker MakeAsker(api::Client client, base::Duration interval) {
  return [client = std::move(client), interval](const base::Context& ctx, const std::string& id,
                                                const std::string& label, const std::string& input) {
    return Ask(ctx, client, id, label, interval, input);
  };
}

base::Result<void> Main(const base::Context& ctx) {
  api::Client client(base::proc::Getenv("OVRIN_SERVER"), base::proc::Getenv("OVRIN_TASK_TOKEN"));
  return Serve(ctx, client, STDIN_FILENO, STDOUT_FILENO, pollInterval());
}

}  // namespace ovrin::approve
