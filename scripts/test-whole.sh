#!/usr/bin/env bash
# Runs each test program of a build once whole, with no filter. CTest runs
# every test in a process of its own, which hides state one test leaves to
# the next; this run does not. Usage: scripts/test-whole.sh [plain|asan|tsan]
# [extra GoogleTest arguments, e.g. --gtest_shuffle]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-plain}"
shift || true
. scripts/flavour.sh
flavour_dir "$flavour"
logs="$dir/whole-run"
mkdir -p "$logs"
failed=()
for program in "$dir"/bin/*_tests; do
  name="$(basename "$program")"
  start=$SECONDS
  # Tests find their helper programs and fixtures relative to the build.
  if (cd "$dir" && "bin/$name" "$@") >"$logs/$name.log" 2>&1; then
    echo "passed  $name ($((SECONDS - start)) s)"
  else
    echo "FAILED  $name ($((SECONDS - start)) s), log: $logs/$name.log"
    tail -n 40 "$logs/$name.log"
    failed+=("$name")
  fi
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "failed when run whole: ${failed[*]}" >&2
  exit 1
fi
