#!/usr/bin/env bash
# Installs what is needed, builds Corvane, and runs every test.
# Usage: scripts/test.sh [extra ctest arguments, e.g. -L library or -R Browse]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
cmake --preset ci
cmake --build --preset ci -j "$(nproc)"
ctest --preset ci "$@"
