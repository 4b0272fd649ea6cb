#!/usr/bin/env bash
# Installs what building and testing Vesk needs, from Debian's archive.
# Usage: scripts/deps.sh [extra-package...]
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libusb-dev                     # the bridge's USB links (libusb 0.1)
  libboost-dev                   # the hub server (Boost.Asio; Boost.Beast for its status page)
  nlohmann-json3-dev             # the hub's status document
  libnats-dev nats-server        # hub nodes sharing virtual hubs over NATS
  libgtest-dev                   # tests
  python3-prometheus-client      # tests: the hub's metrics read by Prometheus's parser
  chromium chromium-driver python3-selenium  # tests: the hub's status page in a real browser
  umockdev libumockdev-dev       # USB devices simulated below libusb
  faketime                       # the USB links' minute-long watchdogs, sped up
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
