// A scripted printer: an MQTT client of the broker (mosquitto's plain
// listener) that plays the printer's side of the link. It publishes status
// reports on device/SERIAL/report, answers the full-report request with its
// whole picture, and hands every other command to a handler (the print start
// answers "project_file" and reports the job's progress).
//
//   auto p = ScriptedPrinter::Start(mosquitto.PlainPort(), serial);
//   (*p)->SetFull({{"gcode_state", "IDLE"}});
//   (*p)->Report({{"mc_percent", 42}});
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/mqtt/mqtt.h"

namespace ovrin::printer {

class ScriptedPrinter {
 public:
  using Handler = std::function<void(ScriptedPrinter&, const nlohmann::json& print)>;
  static base::Result<std::unique_ptr<ScriptedPrinter>> Start(int port, const std::string& serial);
  ~ScriptedPrinter();

  // The picture sent in answer to "pushall" (the "print" object, without "command").
  void SetFull(nlohmann::json print);
  // Whether "pushall" is answered (a printer that reports only on change may not).
  void AnswerPushAll(bool yes);
  // Publishes {"print": print + "command":"push_status"} on the report topic.
  bool Report(nlohmann::json print);
  // Publishes raw bytes on the report topic.
  bool PublishRaw(std::string_view payload);
  // Called for every "print" command (not for "pushall").
  void OnCommand(Handler h);
  // Requests seen: full-report requests and other commands.
  int PushAlls() const { return pushalls_.load(); }
  std::vector<nlohmann::json> Commands() const;
  // Waits until n commands have come.
  bool WaitCommands(size_t n, base::Duration limit);

 private:
  ScriptedPrinter() = default;
  void serve();
  std::string serial_;
  std::shared_ptr<mqtt::Client> client_;
  mutable base::Mutex mu_;
  nlohmann::json full_ OVRIN_GUARDED_BY(mu_) = nlohmann::json::object();
  bool answer_ OVRIN_GUARDED_BY(mu_) = true;
  Handler handler_ OVRIN_GUARDED_BY(mu_);
  std::vector<nlohmann::json> commands_ OVRIN_GUARDED_BY(mu_);
  base::Notice changed_;
  std::atomic<int> pushalls_{0};
  std::jthread thread_;
};

}  // namespace ovrin::printer
