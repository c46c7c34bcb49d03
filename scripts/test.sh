#!/usr/bin/env bash
# Second command: does whatever set-up is missing, then runs the whole test
# suite. Usage: scripts/test.sh [plain|asan|tsan] [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-plain}"
shift || true
scripts/deps.sh
scripts/build.sh "$flavour"
case "$flavour" in
  plain) dir=build ;;
  asan)  dir=build-asan
         export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
         export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" ;;
  tsan)  dir=build-tsan
         export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" ;;
esac
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
