#include "menubar/app.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/base/version.h"
#include "menubar/headless.h"
#include "menubar/shell_path.h"
#include "menubar/signals.h"

namespace ovrin::app {

int runApplication() {
  auto store = config::Store::Open();
  if (!store) {
    base::Log(store.error().Text());
    return 1;
  }
  useShellPath();
  base::Log(fmt::format("Ovrin Runner {} started; configuration in {}", base::RunnerVersion(), store->Dir()));
  return runHeadless(*store);
}

}  // namespace ovrin::app
