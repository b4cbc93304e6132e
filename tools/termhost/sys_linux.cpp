#include "tools/termhost/sys.h"

#include <fcntl.h>

namespace ovrin::termhost {

// 1 MiB is what an unprivileged process may ask for by default.
void GrowPipe(int fd) { ::fcntl(fd, F_SETPIPE_SZ, 1 << 20); }

}  // namespace ovrin::termhost
