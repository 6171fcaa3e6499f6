#!/usr/bin/env bash
# Installs what is needed, builds Corvane with AddressSanitizer and UndefinedBehaviorSanitizer
# (preset `sanitize`, folder build/sanitize), and runs every test under them: rig and Xvfb
# tests included. The first error stops the process that meets it; every process a test starts
# (the program itself, helpers) writes its sanitizer reports into build/sanitize/reports/, and
# any report there fails the run, even one a test did not notice.
# Usage: scripts/sanitize.sh [extra ctest arguments, e.g. -R Browse or -L netrig -j3]
# CORVANE_BUILD_JOBS sets the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

bash scripts/setup.sh
cmake --preset sanitize
cmake --build --preset sanitize -j "${CORVANE_BUILD_JOBS:-$(nproc)}"

reports=$root/build/sanitize/reports
rm -rf "$reports"
mkdir -p "$reports"

# Leaks are suppressed only for named functions of third-party code; the file gives each one's reason.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitize-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

status=0
ctest --preset sanitize "$@" || status=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "===== $(basename "$report")"
    cat "$report"
  done
  echo "sanitize: ${#found[@]} sanitizer reports (in $reports)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: tests failed with no sanitizer report" >&2
fi
exit "$status"
