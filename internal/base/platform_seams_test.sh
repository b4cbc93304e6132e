#!/usr/bin/env bash
# Fails when code calls one of the Linux-only functions that belong behind
# base/platform.h (or a tool's own *_linux.cpp): only *_linux.cpp files (and
# the platform table) may. Scans every source folder; tests may call them.
#   platform_seams_test.sh <source folder>
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"
calls='eventfd|sched_getcpu|setaffinity_np|pipe2\(|accept4\(|F_SETPIPE_SZ|addclosefrom_np|/proc/self/exe|st_mtim\b|MSG_NOSIGNAL|SOCK_CLOEXEC|SOCK_NONBLOCK|libcurl\.so'
found=$(grep -rnE "$calls" --include='*.cpp' --include='*.h' internal menubar tools bench fuzz tests \
  | grep -vE '_linux\.(cpp|h):|^internal/base/platform\.cpp:|_test\.cpp:' || true)
if [[ -n $found ]]; then
  echo "Linux-only calls outside the platform files (put them behind a function of internal/base/platform.h):"
  echo "$found"
  exit 1
fi
