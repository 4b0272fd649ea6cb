#!/usr/bin/env bash
# Checks built vesk packages without installing them: the architecture, the
# dependencies (libusb for the bridge only), the files each must ship, and
# that the packaged programs start on that architecture (armhf under
# qemu-arm) and answer -h with status 0.
# Usage: packaging/check-deb.sh out/vesk-ROLE_VERSION_ARCH.deb...
set -euo pipefail

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

for deb in "$@"; do
  name=$(basename "$deb" .deb)
  want_arch=${name##*_}
  package=$(dpkg-deb -f "$deb" Package)
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$arch" = "$want_arch" ] || fail "$deb: Architecture is '$arch'"
  depends=$(dpkg-deb -f "$deb" Depends)
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  [[ "$maintainer" == *"<"*"@"*">" && "$maintainer" != *localhost* ]] ||
    fail "$deb: Maintainer is '$maintainer'"
  case "$package" in
    vesk-bridge)
      needs=(libc6 libstdc++6 libusb-0.1-4)
      ships=(./usr/bin/veskclient ./usr/libexec/vesk/veskclient-check
        ./usr/share/man/man1/veskclient.1.gz ./usr/lib/udev/rules.d/60-vesk.rules
        ./usr/lib/systemd/system/veskclient@.service ./usr/lib/sysusers.d/vesk.conf
        ./etc/vesk/example.conf)
      programs=(usr/bin/veskclient)
      conffiles_wanted=(/etc/vesk/example.conf)
      ;;
    vesk-hub)
      needs=(libc6 libstdc++6)
      ships=(./usr/sbin/veskhub ./usr/share/man/man8/veskhub.8.gz
        ./usr/lib/systemd/system/veskhub.service ./etc/default/veskhub)
      programs=(usr/sbin/veskhub)
      conffiles_wanted=(/etc/default/veskhub)
      [[ "$depends" != *libusb* ]] || fail "$deb: depends on libusb"
      ;;
    vesk-sim)
      needs=(libc6 libstdc++6)
      ships=(./usr/bin/vesk-sim-arduino ./usr/share/man/man1/vesk-sim-arduino.1.gz)
      programs=(usr/bin/vesk-sim-arduino)
      conffiles_wanted=()
      ;;
    *)
      fail "$deb: unknown package $package"
      continue
      ;;
  esac
  ships+=("./usr/share/doc/$package/copyright" "./usr/share/doc/$package/changelog.Debian.gz")
  for dep in "${needs[@]}"; do
    [[ ", $depends," == *", $dep "* ]] || fail "$deb: does not depend on $dep"
  done

  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "${ships[@]}"; do
    grep -qxF "$f" <<<"$files" || fail "$deb: lacks $f"
  done
  conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null || true)
  for f in "${conffiles_wanted[@]}"; do
    grep -qxF "$f" <<<"$conffiles" || fail "$deb: $f is not a conffile"
  done

  runner=()
  case "$arch" in
    armhf) runner=(qemu-arm) ;;
    arm64) runner=(qemu-aarch64) ;;
  esac
  tmp=$(mktemp -d)
  dpkg-deb -x "$deb" "$tmp"
  for prog in "${programs[@]}"; do
    if ! out=$("${runner[@]}" "$tmp/$prog" -h 2>&1) || [ -z "$out" ]; then
      fail "$deb: $prog -h does not run on $arch"
    fi
  done
  rm -rf "$tmp"
  [ "$failures" -ne 0 ] || echo "ok: $deb"
done

[ "$failures" -eq 0 ]
