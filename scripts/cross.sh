#!/usr/bin/env bash
# Cross-builds Vesk for a 32-bit target on an amd64 Debian 12 machine and
# runs the whole test suite for it: i386 programs run directly on the amd64
# kernel, armhf programs under qemu-arm. Installs what is missing.
# Usage: scripts/cross.sh i386|armhf [extra cmake options...]
# Build directory: build-ARCH.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

arch="${1:-}"
case "$arch" in
  i386)  triplet=i686-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) echo "usage: $0 i386|armhf [cmake options...]" >&2; exit 2 ;;
esac
shift
build="build-$arch"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# deps.sh runs apt-get update whenever a package is missing, and the
# target's packages are missing right after the architecture is added.
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  $sudo dpkg --add-architecture "$arch"
fi
# libusb-dev (usb.h, amd64) is in the base set: it does not co-install
# across architectures, and the target needs only its runtime library.
scripts/deps.sh "g++-$triplet" "libusb-0.1-4:$arch" "libstdc++6:$arch" \
  "libgtest-dev:$arch" "libnats-dev:$arch" qemu-user

emulator=()
if [ "$arch" = i386 ]; then
  # A kernel without IA32 emulation cannot start i386 programs: use qemu.
  probe=$(mktemp -d)
  echo 'int main(void) { return 0; }' >"$probe/probe.c"
  "$triplet-gcc" -o "$probe/probe" "$probe/probe.c"
  if ! "$probe/probe" 2>/dev/null; then
    echo "This kernel does not run i386 programs; running them under qemu-i386."
    emulator=(-DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v qemu-i386)")
  fi
  rm -rf "$probe"
fi

# The USB simulation turns itself off for a cross build: umockdev exists for
# one architecture at a time, and its preload library must match the bridge's.
echo "Configuring and building $arch in $build ..."
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${emulator[@]}" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(( $(nproc) > 4 ? $(nproc) : 4 ))" --timeout 300
