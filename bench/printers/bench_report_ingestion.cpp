// Report ingestion: 1 KiB status reports published through mosquitto as fast
// as the publisher can, taken and merged by a watcher over TLS, against
// mosquitto_sub receiving the same stream over TLS in the same run. Prints
// reports per second for both and their ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "internal/bambu/watcher.h"
#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/net/net.h"
#include "testing/temp_dir_testing.h"
#include "tools/printer/mosquitto.h"

namespace {

using namespace ovrin;
using namespace std::chrono_literals;
using nlohmann::json;
namespace proc = base::proc;

constexpr int kReports = 50000;
const std::string kSerial = "01P00A123456789";
const std::string kCode = "12345678";

// A status report of about 1 KiB, as a printer sends while printing.
std::string report(int i) {
  json tray = {{"id", "0"}, {"tray_type", "PLA"},       {"tray_color", "FF8000FF"}, {"remain", 80},
               {"k", 0.02}, {"nozzle_temp_min", "190"}, {"nozzle_temp_max", "230"}, {"tray_info_idx", "GFA00"}};
  json trays = json::array();
  for (int s = 0; s < 4; s++) {
    tray["id"] = std::to_string(s);
    tray["remain"] = (i + s) % 100;
    trays.push_back(tray);
  }
  json print = {{"command", "push_status"},
                {"sequence_id", std::to_string(i)},
                {"gcode_state", "RUNNING"},
                {"subtask_name", "benchy"},
                {"mc_percent", i % 100},
                {"mc_remaining_time", 100 - i % 100},
                {"layer_num", i},
                {"total_layer_num", kReports},
                {"nozzle_temper", 219.8},
                {"bed_temper", 55.1},
                {"fun", "3EC1AFFF9CFF"},
                {"sdcard", true},
                {"wifi_signal", "-47dBm"},
                {"print_error", 0},
                {"ams", {{"ams", {{{"id", "0"}, {"humidity", "4"}, {"temp", "25.0"}, {"tray", trays}}}}}}};
  std::string s = json{{"print", print}}.dump();
  s.resize(std::max<size_t>(s.size(), 1024), ' ');
  return s;
}

}  // namespace

int main() {
  // Nothing may be dropped for a subscriber that falls behind.
  auto m = printer::Mosquitto::Start(
      {.serial = kSerial, .accessCode = kCode, .extra = "max_queued_messages 0\nmax_queued_bytes 0\n"});
  if (!m) {
    fmt::print("report ingestion: skipped ({})\n", m.error().Text());
    return 0;
  }
  auto& broker = **m;
  std::string certFile = test::TempRoot() + "/bench-ingest-" + std::to_string(::getpid()) + ".pem";
  (void)base::fs::WriteFile(certFile, broker.Certificate().certPEM);

  bambu::WatcherOptions o;
  o.net.mqttPort = std::to_string(broker.TlsPort());
  bambu::Watcher w(bambu::Printer{.Host = "127.0.0.1", .Serial = kSerial, .AccessCode = kCode}, o);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread watching([&, c = ctx] { w.Run(c); });

  // The publisher, on the broker's plain port.
  auto conn = net::Conn::Dial(base::Context::Background(), "127.0.0.1", std::to_string(broker.PlainPort()), 5s);
  auto pub = mqtt::Connect(base::Context::Background(), std::move(*conn), "bench-publisher", "p", "", 30s);
  if (!pub) {
    fmt::print("report ingestion: no publisher ({})\n", pub.error().Text());
    return 1;
  }
  std::vector<std::string> reports;
  for (int i = 0; i <= kReports; i++) reports.push_back(report(i));

  // The watcher is in place once a first report reaches it; mosquitto_sub
  // starts after that, so that it counts only the measured reports.
  auto [changed, remove] = w.Subscribe();
  for (int i = 0; i < 500 && !w.Status().Connected; i++) {
    (void)(*pub)->Publish(bambu::reportTopic(kSerial), reports[0]);
    changed.Wait(20ms);
  }
  auto sub = proc::Process::Start(
      {.path = "mosquitto_sub",
       .args = {"-h", "127.0.0.1", "-p", std::to_string(broker.TlsPort()), "--cafile", certFile, "--insecure", "-u",
                "bblp", "-P", kCode, "-t", bambu::reportTopic(kSerial), "-C", std::to_string(kReports)},
       .stdoutMode = proc::Out::Null,
       .stderrMode = proc::Out::Tail});
  if (!sub) {
    fmt::print("report ingestion: skipped (mosquitto_sub: {})\n", sub.error().Text());
    return 0;
  }

  std::this_thread::sleep_for(1s);  // its login and subscription

  auto start = base::Clock::now();
  std::optional<base::Clock::time_point> subDone, watcherDone;
  std::jthread publisher([&] {
    for (int i = 1; i <= kReports; i++) (void)(*pub)->Publish(bambu::reportTopic(kSerial), reports[size_t(i)]);
  });
  while (!subDone || !watcherDone) {
    if (!watcherDone && w.Status().Layer == kReports) watcherDone = base::Clock::now();
    if (!subDone && (*sub)->Exited().IsClosed()) subDone = base::Clock::now();
    if (base::Clock::now() - start > 120s) break;
    std::this_thread::sleep_for(1ms);
  }
  publisher.join();
  remove();
  cancel();
  ::unlink(certFile.c_str());
  if (!subDone || !watcherDone) {
    fmt::print("report ingestion: did not finish (watcher at {}, mosquitto_sub {})\n", w.Status().Layer.value_or(-1),
               bool(subDone));
    return 1;
  }
  double ours = kReports / std::chrono::duration<double>(*watcherDone - start).count();
  double theirs = kReports / std::chrono::duration<double>(*subDone - start).count();
  fmt::print("report ingestion: {:.0f} reports/s taken and merged by the watcher, mosquitto_sub {:.0f}/s: {:.2f}x\n",
             ours, theirs, ours / theirs);
  return 0;
}
