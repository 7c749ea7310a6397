#!/usr/bin/env bash
# Configures and builds everything (incremental). The argument names a preset of
# CMakePresets.json: dev (the default, into build/), asan-ubsan, tsan or release.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
