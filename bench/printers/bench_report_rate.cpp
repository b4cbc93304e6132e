// Printer reports at the rate printers send them: ten printers, each
// publishing a 4 KiB status report a second through mosquitto, watched by ten
// watchers over TLS in a process of their own, against ten mosquitto_sub
// receiving the same streams over TLS. Rounds alternate the two sides. Prints
// the processor time per report and the share of one core that the ten
// printers take (median and spread of the rounds); the goal is under 1%.
//
// The watchers' process measures its own processor time from the moment all
// ten show a report until the stream ends. mosquitto_sub cannot be asked, so
// its time is that of its whole run less that of a run that only logs in and
// subscribes.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "bench/printers/rounds.h"
#include "internal/bambu/watcher.h"
#include "internal/base/fs.h"
#include "internal/base/platform.h"
#include "internal/base/proc.h"
#include "internal/net/net.h"
#include "testing/temp_dir_testing.h"
#include "tools/printer/mosquitto.h"

namespace {

using namespace ovrin;
using namespace std::chrono_literals;
using nlohmann::json;
namespace proc = base::proc;

constexpr int kPrinters = 10;
constexpr int kSeconds = 10;  // of reports per side and round
constexpr int kRounds = 5;
constexpr double kGoal = 0.01;  // of one core
const std::string kCode = "12345678";

std::string serial(int i) { return fmt::format("01P00A{:09d}", i); }

// A status report of 4 KiB as a printer sends it while printing: its state,
// temperatures and fans, and four AMS slots in full.
std::string report(int printer, int n) {
  json trays = json::array();
  for (int s = 0; s < 4; s++)
    trays.push_back({{"id", std::to_string(s)},
                     {"remain", (n / 60 + s * 7) % 100},
                     {"k", 0.02},
                     {"n", 1},
                     {"tag_uid", "0000000000000000"},
                     {"tray_id_name", "A00-K0"},
                     {"tray_info_idx", "GFA00"},
                     {"tray_type", "PLA"},
                     {"tray_sub_brands", "PLA Basic"},
                     {"tray_color", "FF8000FF"},
                     {"tray_weight", "1000"},
                     {"tray_diameter", "1.75"},
                     {"tray_temp", "55"},
                     {"tray_time", "8"},
                     {"bed_temp_type", "1"},
                     {"bed_temp", "35"},
                     {"nozzle_temp_max", "230"},
                     {"nozzle_temp_min", "190"},
                     {"xcam_info", "AAAAAAAAAAAAAAAAAAAAAA=="},
                     {"tray_uuid", "00000000000000000000000000000000"},
                     {"ctype", 0},
                     {"cols", {"FF8000FF"}}});
  json print = {
      {"command", "push_status"},
      {"sequence_id", std::to_string(n)},
      {"msg", 0},
      {"gcode_state", "RUNNING"},
      {"gcode_file", "/data/Metadata/plate_1.gcode"},
      {"subtask_name", fmt::format("part-{}", printer)},
      {"subtask_id", "0"},
      {"task_id", "0"},
      {"project_id", "0"},
      {"profile_id", "0"},
      {"mc_percent", n % 100},
      {"mc_remaining_time", 100 - n % 100},
      {"mc_print_stage", "2"},
      {"mc_print_sub_stage", 0},
      {"mc_print_line_number", std::to_string(n * 37)},
      {"layer_num", n},
      {"total_layer_num", 1000000},
      {"print_error", 0},
      {"print_type", "local"},
      {"print_real_action", 0},
      {"gcode_file_prepare_percent", "100"},
      {"nozzle_temper", 219.8 + n % 3 * 0.1},
      {"nozzle_target_temper", 220},
      {"bed_temper", 55.1 - n % 2 * 0.1},
      {"bed_target_temper", 55},
      {"chamber_temper", 28},
      {"cooling_fan_speed", "15"},
      {"heatbreak_fan_speed", "15"},
      {"big_fan1_speed", "0"},
      {"big_fan2_speed", "0"},
      {"fan_gear", 0},
      {"spd_mag", 100},
      {"spd_lvl", 2},
      {"wifi_signal", "-47dBm"},
      {"fun", "3EC1AFFF9CFF"},
      {"sdcard", true},
      {"home_flag", 322454936},
      {"hw_switch_state", 1},
      {"stg", json::array()},
      {"stg_cur", 255},
      {"hms", json::array()},
      {"lifecycle", "product"},
      {"nozzle_diameter", "0.4"},
      {"nozzle_type", "stainless_steel"},
      {"lights_report", {{{"node", "chamber_light"}, {"mode", "on"}}, {{"node", "work_light"}, {"mode", "flashing"}}}},
      {"ipcam",
       {{"ipcam_dev", "1"},
        {"ipcam_record", "enable"},
        {"timelapse", "disable"},
        {"resolution", "1080p"},
        {"tutk_server", "disable"},
        {"mode_bits", 3}}},
      {"upgrade_state",
       {{"sequence_id", 0},
        {"progress", ""},
        {"status", ""},
        {"consistency_request", false},
        {"dis_state", 0},
        {"err_code", 0},
        {"force_upgrade", false},
        {"message", "0%, 0B/s"},
        {"module", ""},
        {"new_version_state", 2},
        {"cur_state_code", 0},
        {"new_ver_list", json::array()}}},
      {"upload", {{"status", "idle"}, {"progress", 0}, {"message", ""}}},
      {"net", {{"conf", 16}, {"info", {{{"ip", 1677830336}, {"mask", 16777215}}, {{"ip", 0}, {"mask", 0}}}}}},
      {"online", {{"ahb", false}, {"rfid", false}, {"version", 7}}},
      {"vt_tray",
       {{"id", "254"},
        {"tag_uid", "0000000000000000"},
        {"tray_id_name", ""},
        {"tray_info_idx", ""},
        {"tray_type", ""},
        {"tray_sub_brands", ""},
        {"tray_color", "00000000"},
        {"tray_weight", "0"},
        {"tray_diameter", "0.00"},
        {"tray_temp", "0"},
        {"tray_time", "0"},
        {"bed_temp_type", "0"},
        {"bed_temp", "0"},
        {"nozzle_temp_max", "0"},
        {"nozzle_temp_min", "0"},
        {"remain", 0},
        {"k", 0.02},
        {"n", 1},
        {"cali_idx", -1}}},
      {"ams",
       {{"ams", {{{"id", "0"}, {"humidity", "4"}, {"temp", "25.0"}, {"tray", trays}}}},
        {"ams_exist_bits", "1"},
        {"tray_exist_bits", "f"},
        {"tray_is_bbl_bits", "f"},
        {"tray_tar", "1"},
        {"tray_now", "1"},
        {"tray_pre", "1"},
        {"tray_read_done_bits", "f"},
        {"tray_reading_bits", "0"},
        {"version", 12},
        {"insert_flag", true},
        {"power_on_flag", false}}},
  };
  return json{{"print", print}}.dump();
}

double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The watchers' side: a watcher per printer on the broker's TLS port. Says
// "ready" once each shows a report, then, when its standard input ends, its
// processor time and the reports taken between a line on its standard input
// and the input's end.
int watch(const std::string& port, const std::string& pin) {
  bambu::WatcherOptions o;
  o.net.mqttPort = port;
  std::vector<std::unique_ptr<bambu::Watcher>> watchers;
  for (int i = 0; i < kPrinters; i++)
    watchers.push_back(std::make_unique<bambu::Watcher>(
        bambu::Printer{.Host = "127.0.0.1", .Serial = serial(i), .AccessCode = kCode, .CertPin = pin}, o));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::jthread> threads;
  for (auto& w : watchers) threads.emplace_back([&w, c = ctx] { w->Run(c); });
  auto layers = [&] {
    int64_t sum = 0;
    for (auto& w : watchers) sum += w->Status().Layer.value_or(0);
    return sum;
  };
  for (int i = 0;; i++) {
    bool all = true;
    for (auto& w : watchers) all = all && w->Status().Connected;
    if (all) break;
    if (i == 3000) return 1;
    std::this_thread::sleep_for(10ms);
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  // Measured from "go" on standard input to its end.
  char buf[64];
  if (::read(0, buf, sizeof buf) <= 0) return 1;
  const int64_t before = layers();
  const double start = cpuSeconds(RUSAGE_SELF);
  while (::read(0, buf, sizeof buf) > 0) {
  }
  const double used = cpuSeconds(RUSAGE_SELF) - start;
  const int64_t taken = layers() - before;
  cancel();
  threads.clear();
  std::printf("%.6f %lld\n", used, static_cast<long long>(taken));
  return 0;
}

// Publishes kSeconds of reports: printer i's at i tenths of each second.
// Each printer's report numbers go on from where they were.
void stream(mqtt::Client& pub, std::vector<int>& next) {
  auto t0 = base::Clock::now();
  for (int s = 0; s < kSeconds; s++)
    for (int i = 0; i < kPrinters; i++) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(s) + std::chrono::milliseconds(1000 / kPrinters * i));
      (void)pub.Publish(bambu::reportTopic(serial(i)), report(i, next[size_t(i)]++));
    }
}

struct Side {
  double perReport = 0;  // seconds of processor time
  double share = 0;      // of one core
};

std::optional<Side> ours(const std::string& exe, mqtt::Client& pub, int port, const std::string& pin,
                         std::vector<int>& next) {
  auto child = proc::Process::Start({.path = exe,
                                     .args = {"--watch", std::to_string(port), pin},
                                     .stdinMode = proc::In::Pipe,
                                     .stdoutMode = proc::Out::Pipe,
                                     .stderrMode = proc::Out::Tail});
  if (!child) return std::nullopt;
  FILE* out = ::fdopen(::dup((*child)->StdoutFd()), "r");
  // Each watcher shows itself connected at its first report.
  std::atomic<bool> ready{false};
  std::jthread greeter([&] {
    while (!ready)
      for (int i = 0; i < kPrinters && !ready; i++) {
        (void)pub.Publish(bambu::reportTopic(serial(i)), report(i, next[size_t(i)]));
        std::this_thread::sleep_for(20ms);
      }
  });
  char line[128] = {};
  bool greeted = std::fgets(line, sizeof line, out) && std::string(line) == "ready\n";
  ready = true;
  greeter.join();
  if (!greeted) {
    std::fclose(out);
    return std::nullopt;
  }
  for (auto& n : next) n++;
  std::this_thread::sleep_for(300ms);  // the last greetings' way through
  if (::write((*child)->StdinFd(), "go\n", 3) != 3) {
    std::fclose(out);
    return std::nullopt;
  }
  stream(pub, next);
  std::this_thread::sleep_for(200ms);  // the last reports' way through the broker
  (*child)->CloseStdin();
  double used = 0;
  long long taken = 0;
  bool read = std::fgets(line, sizeof line, out) && std::sscanf(line, "%lf %lld", &used, &taken) == 2;
  std::fclose(out);
  (*child)->Wait(10s);
  if (!read || taken <= 0) return std::nullopt;
  return Side{used / double(taken), used / kSeconds};
}

// Ten mosquitto_sub, one per printer; with stream set they receive kSeconds
// of reports, else they only log in and subscribe. Their processor time.
std::optional<double> anchorRun(const std::string& certFile, int port, mqtt::Client* pub, std::vector<int>& next) {
  const double before = cpuSeconds(RUSAGE_CHILDREN);
  std::vector<std::unique_ptr<proc::Process>> subs;
  for (int i = 0; i < kPrinters; i++) {
    std::vector<std::string> args = {
        "-h", "127.0.0.1", "-p", std::to_string(port),         "--cafile", certFile, "--insecure", "-u", "bblp",
        "-P", kCode,       "-t", bambu::reportTopic(serial(i))};
    if (pub) {
      args.insert(args.end(), {"-C", std::to_string(kSeconds)});
    } else {
      args.push_back("-E");  // ends once subscribed
    }
    auto p = proc::Process::Start(
        {.path = "mosquitto_sub", .args = args, .stdoutMode = proc::Out::Null, .stderrMode = proc::Out::Tail});
    if (!p) return std::nullopt;
    subs.push_back(std::move(*p));
  }
  bool complete = true;
  if (pub) {
    std::this_thread::sleep_for(1s);  // their logins and subscriptions
    stream(*pub, next);
  }
  for (auto& s : subs) {
    auto exit = s->Wait(5s);
    if (!exit) {
      complete = false;
      s->Stop(1s);
    } else if (!exit->Ok()) {
      complete = false;
    }
  }
  subs.clear();
  if (!complete) return std::nullopt;
  return cpuSeconds(RUSAGE_CHILDREN) - before;
}

std::optional<Side> anchor(const std::string& certFile, int port, mqtt::Client& pub, std::vector<int>& next) {
  auto alone = anchorRun(certFile, port, nullptr, next);
  auto whole = anchorRun(certFile, port, &pub, next);
  if (!alone || !whole) return std::nullopt;
  double used = std::max(0.0, *whole - *alone);
  return Side{used / (kSeconds * kPrinters), used / kSeconds};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--watch") return watch(argv[2], argv[3]);

  auto m = printer::Mosquitto::Start({.serial = serial(0), .accessCode = kCode});
  if (!m) {
    fmt::print("report rate: skipped ({})\n", m.error().Text());
    return 0;
  }
  auto& broker = **m;
  auto exe = base::platform::ExecutableFile();
  auto dir = base::fs::MakeTempDir(test::TempRoot(), "bench-rate-");
  if (!exe || !dir) return 1;
  std::string certFile = *dir + "/cert.pem";
  (void)base::fs::WriteFile(certFile, broker.Certificate().certPEM);

  auto conn = net::Conn::Dial(base::Context::Background(), "127.0.0.1", std::to_string(broker.PlainPort()), 5s);
  if (!conn) return 1;
  auto pub = mqtt::Connect(base::Context::Background(), std::move(*conn), "bench-publisher", "p", "", 30s);
  if (!pub) {
    fmt::print("report rate: no publisher ({})\n", pub.error().Text());
    return 1;
  }

  std::vector<int> next(kPrinters, 1);
  bench::Figures oursPer, oursShare, theirsPer, theirsShare;
  for (int r = 0; r < kRounds; r++) {
    for (int side : bench::Order(r)) {
      if (side == 0) {
        auto s = ours(*exe, **pub, broker.TlsPort(), broker.Certificate().pin, next);
        if (!s) {
          fmt::print("report rate: the watchers did not run through\n");
          return 1;
        }
        oursPer.Add(s->perReport * 1e6);
        oursShare.Add(s->share * 100);
      } else {
        auto s = anchor(certFile, broker.TlsPort(), **pub, next);
        if (!s) {
          fmt::print("report rate: mosquitto_sub did not run through\n");
          return 1;
        }
        theirsPer.Add(s->perReport * 1e6);
        theirsShare.Add(s->share * 100);
      }
    }
  }
  (*pub)->Close();
  (void)base::fs::RemoveAll(*dir);
  fmt::print(
      "report rate: {} printers at one 4 KiB report a second: the watchers {} per report, {} of one core "
      "(goal under {:.0f}%); mosquitto_sub {} per report, {}: {:.2f}x; {} rounds\n",
      kPrinters, oursPer.Text("{:.1f} us"), oursShare.Text("{:.3f}%"), kGoal * 100, theirsPer.Text("{:.1f} us"),
      theirsShare.Text("{:.3f}%"), oursPer.Median() / theirsPer.Median(), kRounds);
  return 0;
}
