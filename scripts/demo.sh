#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole system on 127.0.0.1:
# a veskhub, bridges on simulated links, simulated calculators exchanging
# frames. Usage: scripts/demo.sh [-t SECONDS] [-s SEED] [--http PORT] [--cluster]
# (--http PORT: the hub's status page on 127.0.0.1:PORT, until Ctrl-C;
# --cluster: two hub nodes on three NATS servers, the bridges spread over them)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-demo

echo "demo: checking the Debian packages it needs"
scripts/deps.sh
echo "demo: configuring in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF >/dev/null
echo "demo: building veskclient, veskhub and the demo (CMake's progress below)"
# Only the progress lines, so that a long first build shows it is going on;
# compiler messages go to standard error as they come.
cmake --build "$build" -j"$(nproc)" --target veskclient veskhub vesk-demo |
  { grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Linking)' || true; }
echo "demo: running"
exec "$build/sim/demo/vesk-demo" "$@"
