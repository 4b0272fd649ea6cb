#!/usr/bin/env bash
# Installs what building and testing Vesk needs, from Debian's archive.
# Usage: scripts/deps.sh [extra-package...]
# Prints one line for what it installs, and apt's log only when that fails.
set -euo pipefail

# Package lists by purpose; add a list for a new purpose.
build=(cmake make g++ pkg-config)
bridge=(libusb-dev)              # the bridge's USB links (libusb 0.1)
hub=(libboost-dev nlohmann-json3-dev)  # the hub server (Boost.Asio; Beast for its status page), its status document
hub_cluster=(libnats-dev nats-server)  # hub nodes sharing virtual hubs over NATS
status_page=(chromium chromium-driver python3-selenium python3-prometheus-client)  # tests: metrics parser, page in a browser
tests=(libgtest-dev)
usb_sim=(umockdev libumockdev-dev)  # USB devices simulated below libusb
usb_check=(usbutils libusb-1.0-0-dev)  # other USB software run against them
watchdogs=(faketime)             # the USB links' minute-long watchdogs, sped up
network=(iproute2 socat)         # tests: peers that vanish in network namespaces; the relay benchmark
style=(clang-format)             # the layout check among the tests
packages=("${build[@]}" "${bridge[@]}" "${hub[@]}" "${hub_cluster[@]}" "${status_page[@]}"
  "${tests[@]}" "${usb_sim[@]}" "${usb_check[@]}" "${watchdogs[@]}" "${network[@]}" "${style[@]}" "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { $sudo apt-get update && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y \
    --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "deps.sh: installing ${missing[*]} failed (apt's log above)" >&2
  exit 1
fi
