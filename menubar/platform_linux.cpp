#include "menubar/platform.h"

#include "internal/base/fs.h"
#include "internal/base/proc.h"

namespace ovrin::menubar {

bool haveDisplay() { return !base::proc::Getenv("DISPLAY").empty() || !base::proc::Getenv("WAYLAND_DISPLAY").empty(); }

std::string machineNoun() { return "this computer"; }

std::vector<std::string> openerCommand(const std::string& target) { return {"xdg-open", target}; }

std::string loginEntryPath() {
  std::string dir = base::proc::Getenv("XDG_CONFIG_HOME");
  if (dir.empty() || dir[0] != '/') dir = base::fs::HomeDir().value_or("") + "/.config";
  return dir + "/autostart/ovrin-runner.desktop";
}

bool openAtLogin() {
  auto text = base::fs::ReadFile(loginEntryPath(), 64 * 1024);
  // A user who turned the entry off in the desktop's settings left it there
  // with Hidden=true.
  return text && text->find("\nHidden=true") == std::string::npos;
}

namespace {
// Desktop entry values escape backslashes; Exec arguments go in double
// quotes with ", `, $ and \ escaped, and % is doubled (it starts a field code).
std::string execArgument(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  out += '"';
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}
}  // namespace

std::string loginEntry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ovrin Runner\n"
         "Comment=Works the tasks you send from Ovrin on this computer\n"
         "Exec=" +
         execArgument(program) +
         "\n"
         "Icon=ovrin-runner\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void becomeAccessory() {}

bool trayIsTemplate() { return false; }

}  // namespace ovrin::menubar
