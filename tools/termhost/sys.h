// The terminal host's few calls that differ between macOS and Linux, each
// implemented in sys_linux.cpp and sys_darwin.cpp.
#pragma once

namespace ovrin::termhost {

// Lets a pipe we write to hold more than the system's default before a
// write blocks, where the system allows it; fewer, larger writes and reads.
void GrowPipe(int fd);

}  // namespace ovrin::termhost
