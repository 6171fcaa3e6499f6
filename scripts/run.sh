#!/usr/bin/env bash
# Installs what is needed, builds the program, and starts Corvane on this desktop.
# Usage: scripts/run.sh   (no arguments; a second start brings the running Corvane's window back)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
cmake --preset ci
cmake --build --preset ci --target corvane -j "$(nproc)"
exec build/ci/bin/corvane
