#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole system on 127.0.0.1:
# a veskhub, bridges on simulated links, simulated calculators exchanging
# frames. Usage: scripts/demo.sh [-t SECONDS] [-s SEED] [--http PORT]
# (--http PORT: the hub's status page on 127.0.0.1:PORT, until Ctrl-C)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-demo

scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target veskclient veskhub vesk-demo >/dev/null
exec "$build/sim/demo/vesk-demo" "$@"
