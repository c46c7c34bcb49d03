#!/bin/sh
# Runs a test command in a network namespace of its own, with only the
# loopback interface up: the fixed ports 50051 to 51051 are then ours alone,
# whatever else runs on this machine. Skips (77) when not root.
if [ "$(id -u)" -ne 0 ]; then
    echo "needs root for a network namespace; skipped"
    exit 77
fi
exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
