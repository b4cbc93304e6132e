#include "menubar/windowed.h"

#include <unistd.h>

#include <cstdlib>

#include <QApplication>
#include <QTimer>

#include "internal/base/log.h"
#include "internal/base/proc.h"
#include "internal/base/version.h"
#include "menubar/app.h"
#include "menubar/instance.h"
#include "menubar/lifecycle.h"
#include "menubar/platform.h"
#include "menubar/probe.h"
#include "menubar/ring_image.h"
#include "menubar/signals.h"
#include "menubar/timings.h"

#ifndef OVRIN_UPDATE_FEED
#define OVRIN_UPDATE_FEED ""
#endif

namespace ovrin::menubar {

namespace {
// Start-up measurements: when OVRIN_READY_FD names an inherited descriptor,
// one byte is written to it once the menu-bar item is shown.
void tellReady() {
  std::string fd = base::proc::Getenv("OVRIN_READY_FD");
  if (fd.empty()) return;
  int n = std::atoi(fd.c_str());
  if (n > 2) {
    (void)base::proc::WriteAll(n, "r");
    ::close(n);
  }
}
}  // namespace

int runWindowed(int argc, char** argv) {
  // A second start shows the first one's panel and ends there.
  auto store = startApplication(Start::Windowed);
  if (!store) return 1;

  // SIGINT and SIGTERM (the session ending, systemd, a test) quit as the
  // panel's Quit does.
  Interrupts watch;
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("Ovrin Runner");
  QApplication::setApplicationVersion(QString::fromStdString(base::RunnerVersion()));
  QApplication::setQuitOnLastWindowClosed(false);
  // The icon the window and the task bar show; installed, the desktop entry
  // names the same one from the icon theme.
  QApplication::setWindowIcon(appIcon());
  QGuiApplication::setDesktopFileName("ovrin-runner");
  becomeAccessory();

  panel p;
  Desktop desktop;
  app a(p, *store, desktop, TimingsFromEnvironment(), OVRIN_UPDATE_FEED);
  QObject::connect(&qapp, &QCoreApplication::aboutToQuit, [&a] { a.setQuitting(); });
  auto interrupted = watch.Context().OnDone([&] {
    desktop.Post([&a] {
      a.setQuitting();
      QCoreApplication::quit();
    });
  });
  std::unique_ptr<Probe> probe;
  int status = 0;
  QTimer::singleShot(0, [&] {
    if (!a.ready()) {
      status = 1;
      QCoreApplication::exit(1);
      return;
    }
    probe = Probe::FromEnvironment(p, desktop.Window());
    if (auto* one = HomeInstance()) {
      one->OnShow([&desktop, &a] {
        desktop.Post([&a] { a.show(); });
        return true;
      });
    }
    tellReady();
  });
  int loop = qapp.exec();
  a.setQuitting();
  if (auto* one = HomeInstance()) one->Quitting();
  a.stop();
  interrupted.Release();
  LeaveHome();
  return status != 0 ? status : loop;
}

}  // namespace ovrin::menubar
