#!/usr/bin/env bash
# Installs what is needed, builds Corvane, and runs every test; then builds the libFuzzer
# targets with clang and gives each a short run (CORVANE_SKIP_FUZZ=1 leaves that out).
# Usage: scripts/test.sh [extra ctest arguments, e.g. -L library or -R Browse]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
cmake --preset ci
cmake --build --preset ci -j "$(nproc)"
ctest --preset ci "$@"

if [ "${CORVANE_SKIP_FUZZ:-0}" != 1 ] && [ $# -eq 0 ]; then
  bash scripts/fuzz.sh 10
fi
