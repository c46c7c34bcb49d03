#!/usr/bin/env bash
# First command: installs every dependency, builds everything and runs the
# demonstration when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh plain
if [ -x build/bin/kestrocom_demo ]; then
  build/bin/kestrocom_demo
fi
