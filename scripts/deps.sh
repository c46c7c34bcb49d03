#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages (Debian 12).
# Does nothing when they are all present already.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang pkg-config
  libboost-dev libboost-system-dev libboost-thread-dev
  libcrypto++-dev libcrypt-dev
  libexpat1-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  python3 python3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 util-linux mount e2fsprogs procps locales
  slurmctld slurmd slurm-client
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
