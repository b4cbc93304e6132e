/*
 * Plays a printer over MQTT: tests set its answers and publish reports from their own threads,
 * while serve handles incoming requests on a background thread. What both sides touch is guarded
 * by mu_, and changed_ wakes WaitCommands after a request was handled. Handlers run on the serving
 * thread, so a slow one delays the requests behind it.
 */
#include "tools/printer/printer.h"

#include "internal/base/mutex.h"
#include "internal/net/net.h"

namespace ovrin::printer {

using nlohmann::json;

base::Result<std::unique_ptr<ScriptedPrinter>> ScriptedPrinter::Start(int port, const std::string& serial) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto conn = net::Conn::Dial(ctx, "127.0.0.1", std::to_string(port), std::chrono::seconds(10));
  if (!conn) return base::Fail(conn.error());
  auto c = mqtt::Connect(ctx, std::move(*conn), "printer-" + serial, "printer", "", std::chrono::seconds(30));
  cancel();
  if (!c) return base::Fail(c.error());
  std::unique_ptr<ScriptedPrinter> p(new ScriptedPrinter());
  p->serial_ = serial;
  p->client_ = *c;
  if (auto s = p->client_->Subscribe("device/" + serial + "/request"); !s) return base::Fail(s.error());
  p->thread_ = std::jthread([raw = p.get()] { raw->serve(); });
  // A subscription takes effect when the broker has read it; a round trip
  // through the broker makes sure of that before the test publishes.
  if (auto s = p->client_->Subscribe("device/" + serial + "/ready"); !s) return base::Fail(s.error());
  (void)p->client_->Publish("device/" + serial + "/ready", "1");
  return p;
}

ScriptedPrinter::~ScriptedPrinter() {
  // Closing the client ends the message loop in serve; without it the join would wait on.
  client_->Close();
  if (thread_.joinable()) thread_.join();
}

void ScriptedPrinter::SetFull(json print) {
  base::MutexLock l(mu_);
  full_ = std::move(print);
}

void ScriptedPrinter::AnswerPushAll(bool yes) {
  base::MutexLock l(mu_);
  answer_ = yes;
}

bool ScriptedPrinter::Report(json print) {
  // Only a default: a caller that sets "command" itself, such as an answer to "project_file",
  // keeps its own.
  if (!print.contains("command")) print["command"] = "push_status";
  return PublishRaw(json{{"print", print}}.dump());
}

bool ScriptedPrinter::PublishRaw(std::string_view payload) {
  return bool(client_->Publish("device/" + serial_ + "/report", payload));
}

void ScriptedPrinter::OnCommand(Handler h) {
  base::MutexLock l(mu_);
  handler_ = std::move(h);
}

std::vector<json> ScriptedPrinter::Commands() const {
  base::MutexLock l(mu_);
  return commands_;
}

bool ScriptedPrinter::WaitCommands(size_t n, base::Duration limit) {
  auto until = base::Clock::now() + limit;
  // n counts all commands since the start, so after two commands the next is awaited with n = 3.
  // The count is checked again after each wake-up, because full-report requests raise changed_
  // too.
  for (;;) {
    {
      base::MutexLock l(mu_);
      if (commands_.size() >= n) return true;
    }
    auto left = until - base::Clock::now();
    if (left <= base::Duration::zero()) return false;
    changed_.Wait(left);
  }
}

void ScriptedPrinter::serve() {
  auto messages = client_->Messages();
  while (auto m = messages.Pop()) {
    if (m->Topic != "device/" + serial_ + "/request") continue;
    // With exceptions off, bad JSON gives a discarded value, which is not an object and is skipped
    // below.
    json req = json::parse(m->Payload, nullptr, false);
    if (!req.is_object()) continue;
    if (req.contains("pushing")) {
      pushalls_++;
      json full;
      bool answer;
      {
        base::MutexLock l(mu_);
        full = full_;
        answer = answer_;
      }
      if (answer) Report(full);
    } else if (req.contains("print") && req["print"].is_object()) {
      Handler h;
      {
        base::MutexLock l(mu_);
        commands_.push_back(req["print"]);
        // The handler is copied and called without the lock, so it may itself call SetFull,
        // OnCommand or Commands, which take mu_.
        h = handler_;
      }
      if (h) h(*this, req["print"]);
    }
    changed_.Raise();
  }
}

}  // namespace ovrin::printer
