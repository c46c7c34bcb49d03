#!/usr/bin/env bash
# Second command: does whatever set-up is missing, then runs the whole test
# suite. Usage: scripts/test.sh [plain|asan|tsan] [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-plain}"
shift || true
scripts/deps.sh
scripts/build.sh "$flavour"
. scripts/flavour.sh
flavour_dir "$flavour"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
