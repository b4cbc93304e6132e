// The main of the UI tests: Qt's offscreen platform, one application object
// for every test of the program.
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

namespace {
QtMessageHandler standard = nullptr;

// The offscreen platform says at every window that it lacks what only a real
// desktop has; Qt's other messages are kept.
void quietOffscreen(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (msg.startsWith("This plugin does not support") || msg.contains("systemTrayWindowChanged")) return;
  if (standard) standard(type, ctx, msg);
}
}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  standard = qInstallMessageHandler(quietOffscreen);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Ovrin Runner");
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
