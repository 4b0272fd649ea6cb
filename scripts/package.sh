#!/usr/bin/env bash
# Builds the Debian packages of Vesk for one architecture into out/:
# vesk-bridge, vesk-hub and vesk-sim (see packaging/CMakeLists.txt).
# Installs what is missing. Usage: scripts/package.sh [amd64|i386|armhf]
# (default amd64). Build directory: build-pkg/ARCH. The maintainer field is
# VESK_MAINTAINER from the environment, or git's user.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

arch="${1:-amd64}"
toolchain=()
extra=()
case "$arch" in
  amd64) ;;
  i386)  triplet=i686-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) echo "usage: $0 [amd64|i386|armhf]" >&2; exit 2 ;;
esac
if [ "$arch" != amd64 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
  fi
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake")
  extra=("g++-$triplet" "libusb-0.1-4:$arch" "libstdc++6:$arch" "libnats-dev:$arch")
fi
scripts/deps.sh "${extra[@]}"

build="build-pkg/$arch"
rm -rf "$build/cpack"
maintainer=()
[ -z "${VESK_MAINTAINER:-}" ] || maintainer=(-DVESK_MAINTAINER="$VESK_MAINTAINER")
echo "Building the $arch packages in $build ..."
# The simulated USB devices turn themselves off for the cross builds.
cmake -S . -B "$build" "${toolchain[@]}" "${maintainer[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_SIM=ON \
  -DVESK_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
cpack --config "$build/CPackConfig.cmake" -B "$build/cpack" >/dev/null

mkdir -p out
rm -f out/vesk*_"$arch".deb
for deb in "$build"/cpack/*.deb; do
  cp "$deb" out/
  echo "out/$(basename "$deb")"
done
