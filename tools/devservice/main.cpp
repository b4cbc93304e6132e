// ovrin-devservice [address] [state-file]: the local development service as
// its own program. Prints its address on the first line, "pages: " and the
// tasks page's address with this start's key on the second, and then one
// line per request; ends on SIGINT or SIGTERM. OVRIN_DEVSERVICE_ONLINE_MS
// shortens how long a quiet machine still counts as online (15 s).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/mutex.h"
#include "tools/devservice/devservice.h"

int main(int argc, char** argv) {
  if (argc > 3 || (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    std::fprintf(stderr, "usage: ovrin-devservice [address (127.0.0.1:8377)] [state-file]\n");
    return 2;
  }
  // Threads started from here on inherit the blocked signals; only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  static ovrin::base::Mutex out;  // one line at a time on standard output
  ovrin::devservice::Options o;
  o.address = argc > 1 ? argv[1] : "127.0.0.1:8377";
  if (argc > 2) o.stateFile = argv[2];
  o.threads = 4;
  // How soon a quiet machine stops counting as online (tests shorten it).
  if (const char* ms = std::getenv("OVRIN_DEVSERVICE_ONLINE_MS"); ms && std::atoi(ms) > 0)
    o.onlineWithin = std::chrono::milliseconds(std::atoi(ms));
  o.log = [](std::string_view line) {
    ovrin::base::MutexLock l(out);
    std::fprintf(stdout, "%.*s\n", int(line.size()), line.data());
    std::fflush(stdout);
  };
  ovrin::devservice::Service svc(o);
  if (auto r = svc.Start(); !r) {
    std::fprintf(stderr, "ovrin-devservice: %s\n", r.error().Text().c_str());
    return 1;
  }
  {
    // The pages' address carries this start's key, as a notebook server's
    // does: whoever opens it may act for the user here.
    ovrin::base::MutexLock l(out);
    std::fprintf(stdout, "%s\npages: %s\n", svc.URL().c_str(), svc.PagesURL().c_str());
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&set, &sig);
  svc.Stop();
  return 0;
}
