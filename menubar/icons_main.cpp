// ovrin-icons FOLDER: draws the application's icon at the sizes a desktop's
// icon theme looks for, as FOLDER/NxN/apps/ovrin-runner.png (the build runs
// it for the install tree; the scalable one is ovrin-runner.svg beside it).
#include <cstdio>

#include <QDir>
#include <QImage>
#include <QString>

#include "menubar/ring_image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ovrin-icons FOLDER\n");
    return 2;
  }
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    QString dir = QString("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
    if (!QDir().mkpath(dir) || !ovrin::menubar::ringImage(size, false, true).save(dir + "/ovrin-runner.png", "PNG")) {
      std::fprintf(stderr, "ovrin-icons: cannot write %s\n", qPrintable(dir));
      return 1;
    }
  }
  return 0;
}
