# Builds for 64-bit ARM Linux on an x86-64 Debian machine (scripts/cross arm64):
# Debian's cross compiler, and the target's libraries installed beside the
# machine's own through multiarch (libfoo-dev:arm64), so that they sit in
# /usr/lib/aarch64-linux-gnu with their arch-specific headers in
# /usr/include/aarch64-linux-gnu. Programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)

# CMAKE_LIBRARY_ARCHITECTURE has CMake look for libraries, headers and
# package files in the target's multiarch folders, never in the machine's
# (/usr/lib/x86_64-linux-gnu); programs (git, Qt's tools) are the machine's.

# pkg-config reads the target's .pc files, not the machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Qt's tools, where a build uses them, are the machine's.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# The tests run under the emulator, and so do the programs they start
# (through binfmt_misc, which scripts/cross registers), with the settings
# below in their environment, which they hand on:
# - QEMU_LD_PREFIX (-L): the target's loader and libraries are where
#   multiarch put them (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu),
#   so the emulator looks in the machine's own root. With any other prefix
#   qemu 7.2 guards its path lookups with a lock that a child forked from a
#   threaded program can inherit taken, and that child then hangs.
# - G_SLICE: the same for the emulator's own allocations from glib.
# - OVRIN_EMULATED: tests that need what the emulator does not give skip,
#   saying why.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env OVRIN_EMULATED=1 QEMU_LD_PREFIX=/ G_SLICE=always-malloc qemu-aarch64)
