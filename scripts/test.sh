#!/usr/bin/env bash
# Sets up the machine, checks the formatting, builds and runs the whole test suite twice: once as
# built for use, once under AddressSanitizer and UndefinedBehaviorSanitizer. Window tests need a
# display and a session bus: the suite runs under Xvfb inside a private D-Bus session.
# Usage: scripts/test.sh [--only dev|asan-ubsan|tsan] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
presets=(dev asan-ubsan)
if [ "${1:-}" = "--only" ]; then
  presets=("$2")
  shift 2
fi
./scripts/setup.sh
./scripts/check_format.sh
for preset in "${presets[@]}"; do
  echo "== $preset"
  ./scripts/build.sh "$preset"
  # Sanitizer reports end the run at the first fault; leaks are checked in our code only (the
  # suppressions name the system libraries whose one-time allocations live until exit).
  # Sanitized code runs several times slower: each preset's build gives its tests a time factor
  # (LUMORA_TEST_TIME_FACTOR in CMakePresets.json), which scales their limits and the tests' own.
  ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1" \
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/scripts/ubsan.supp" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
    xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- \
    ctest --preset "$preset" --timeout 600 -j "$(nproc)" "$@"
done
