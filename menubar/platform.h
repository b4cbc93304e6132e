// The few operating-system services the windowed application needs that
// differ between macOS and Linux, one small function each; the definitions
// live in platform_darwin.cpp and platform_linux.cpp. Nothing here uses the
// UI toolkit, so the helper roles and the headless application can call them.
//
//   if (!menubar::haveDisplay()) return runHeadless(store);
//   auto err = menubar::openWith(ctx, "https://ovrin.app/app/tasks");
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ovrin::menubar {

// Whether a desktop is there to show a window on (Linux: DISPLAY or
// WAYLAND_DISPLAY is set; macOS: always).
bool haveDisplay();

// How the panel and its questions name this machine: "this Mac" on macOS,
// "this computer" elsewhere.
std::string machineNoun();

// The command line of the platform's opener for an address or a folder
// ("/usr/bin/open" on macOS, "xdg-open" on Linux).
std::vector<std::string> openerCommand(const std::string& target);

// Opens an address in the default browser or a folder (or file) in the file
// manager through the opener (or the program OVRIN_OPENER names, given the
// target as its one argument), waiting at most 10 seconds for the opener to
// hand it on. Only http and https addresses and absolute paths are handed
// on, so that no target is taken for an option or runs a handler of another
// scheme. Errors: "only web pages and folders are opened", the opener
// cannot be started, or "xdg-open ended with exit status 3" (the target is
// left out: an address may carry a secret).
base::Result<void> openWith(const base::Context& ctx, const std::string& target);

// Open-at-login. The entry starts `program` (the runner's executable): a
// LaunchAgent property list on macOS, an XDG autostart desktop entry on Linux.
bool openAtLogin();
base::Result<void> setOpenAtLogin(bool on, const std::string& program);
// Where the entry lives (tests read it), and what it holds.
std::string loginEntryPath();
std::string loginEntry(const std::string& program);

// Makes the application an accessory (no Dock icon, no main menu) where the
// platform has such a mode; call before the toolkit finishes launching.
void becomeAccessory();

// Whether the menu-bar item's picture is a template that the system tints
// (macOS), rather than drawn in its own colour.
bool trayIsTemplate();

}  // namespace ovrin::menubar
