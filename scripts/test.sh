#!/usr/bin/env bash
# Sets up the machine, builds and runs the whole test suite. Window tests need a display and a
# session bus: the suite runs under Xvfb inside a private D-Bus session.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
cd build
exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- \
  ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
