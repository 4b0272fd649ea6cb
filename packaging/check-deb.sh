#!/usr/bin/env bash
# Checks a built vesk package without installing it: its architecture, its
# dependencies, the files it must ship, and that both packaged programs
# start on that architecture (armhf under qemu-arm) and print their usage.
# Usage: packaging/check-deb.sh out/vesk_VERSION_ARCH.deb...
set -euo pipefail

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

for deb in "$@"; do
  name=$(basename "$deb" .deb)
  want_arch=${name##*_}
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$arch" = "$want_arch" ] || fail "$deb: Architecture is '$arch'"
  depends=$(dpkg-deb -f "$deb" Depends)
  for dep in libc6 libstdc++6 libusb-0.1-4; do
    [[ ", $depends," == *", $dep "* ]] || fail "$deb: does not depend on $dep"
  done

  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in ./usr/bin/veskclient ./usr/bin/veskhub \
      ./usr/share/man/man1/veskclient.1.gz ./usr/share/man/man1/veskhub.1.gz \
      ./usr/lib/udev/rules.d/60-vesk.rules ./usr/lib/systemd/system/veskclient@.service \
      ./usr/lib/systemd/system/veskhub.service ./usr/lib/sysusers.d/vesk.conf \
      ./etc/vesk/example.conf ./etc/default/veskhub; do
    grep -qxF "$f" <<<"$files" || fail "$deb: lacks $f"
  done
  conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null || true)
  for f in /etc/vesk/example.conf /etc/default/veskhub; do
    grep -qxF "$f" <<<"$conffiles" || fail "$deb: $f is not a conffile"
  done

  runner=()
  case "$arch" in
    armhf) runner=(qemu-arm) ;;
    arm64) runner=(qemu-aarch64) ;;
  esac
  tmp=$(mktemp -d)
  dpkg-deb -x "$deb" "$tmp"
  for prog in veskclient veskhub; do
    if ! out=$("${runner[@]}" "$tmp/usr/bin/$prog" -h 2>&1) || [ -z "$out" ]; then
      fail "$deb: $prog -h does not run on $arch"
    fi
  done
  rm -rf "$tmp"
  [ "$failures" -ne 0 ] || echo "ok: $deb"
done

[ "$failures" -eq 0 ]
