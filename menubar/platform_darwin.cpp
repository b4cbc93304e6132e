/*
 * Keeps open-at-login as one file: setting it writes or removes the property list, and openAtLogin
 * goes by the file's presence alone, not its content. The one step that needs AppKit goes through
 * the Objective-C runtime from plain C++.
 */
#include "menubar/platform.h"

#include <objc/message.h>
#include <objc/runtime.h>

#include "internal/base/fs.h"

namespace ovrin::menubar {

namespace {
// Both the file's name and the Label inside it; a changed value would leave an earlier entry in
// place that openAtLogin no longer sees.
constexpr const char* kLabel = "app.ovrin.runner";

// One pass over the input, so the ampersand of an added entity is not escaped again.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

bool haveDisplay() { return true; }

std::string machineNoun() { return "this Mac"; }

std::vector<std::string> openerCommand(const std::string& target) { return {"/usr/bin/open", target}; }

std::string loginEntryPath() { return base::fs::HomeDir().value_or("") + "/Library/LaunchAgents/" + kLabel + ".plist"; }

bool openAtLogin() { return base::fs::Exists(loginEntryPath()); }

std::string loginEntry(const std::string& program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>Label</key><string>" +
         std::string(kLabel) +
         "</string>\n"
         "  <key>ProgramArguments</key><array><string>" +
         xmlEscape(program) +
         "</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>ProcessType</key><string>Interactive</string>\n"
         "</dict>\n</plist>\n";
}

void becomeAccessory() {
  // [NSApplication sharedApplication].activationPolicy = NSApplicationActivationPolicyAccessory (1)
  using send = id (*)(id, SEL);
  using sendLong = bool (*)(id, SEL, long);
  // objc_msgSend must be called through the method's exact signature, hence the casts. Without
  // AppKit loaded the class is nil, and so is the answer.
  id app = reinterpret_cast<send>(objc_msgSend)(reinterpret_cast<id>(objc_getClass("NSApplication")),
                                                sel_registerName("sharedApplication"));
  if (app) reinterpret_cast<sendLong>(objc_msgSend)(app, sel_registerName("setActivationPolicy:"), 1);
}

bool trayIsTemplate() { return true; }

}  // namespace ovrin::menubar
