#!/usr/bin/env bash
# Configures and builds one flavour: plain (default), asan or tsan.
# Usage: scripts/build.sh [plain|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-plain}"
case "$flavour" in
  plain) dir=build;      opts=() ;;
  # Line tables only and -O1: much faster to build, traces keep file and line.
  asan)  dir=build-asan; opts=(-DKC_ASAN=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG") ;;
  tsan)  dir=build-tsan; opts=(-DKC_TSAN=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
jobs="$(nproc)"
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
