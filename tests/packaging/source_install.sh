#!/bin/bash
# A source install as `cmake --install BUILD --prefix DIR` makes it, with a
# prefix other than the configured one: every file lands below DIR, the
# units name DIR's paths, and systemd accepts them (where it can run).
#   source_install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/vesk-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; exit 1; }
installed=$(grep -E '^-- (Installing|Up-to-date): ' "$prefix.log" | sed -E 's/^-- [A-Za-z-]+: //')
rm -f "$prefix.log"
[ -n "$installed" ] || fail "the install names no files"
while read -r f; do
  [[ "$f" == "$prefix"/* ]] || fail "written outside the prefix: $f"
done <<<"$installed"

client=$prefix/lib/systemd/system/veskclient@.service
for want in "EnvironmentFile=-$prefix/etc/vesk/%i.conf" \
    "ExecCondition=$prefix/libexec/vesk/veskclient-check $prefix/etc/vesk/%i.conf \$VESK_ARGS" \
    "ExecStart=$prefix/bin/veskclient \$VESK_ARGS" "DeviceAllow=char-pts rw"; do
  grep -qxF -- "$want" "$client" || fail "$client lacks: $want"
done
for f in "$prefix/etc/vesk/example.conf" "$prefix/lib/udev/rules.d/60-vesk.rules" \
    "$prefix/lib/sysusers.d/vesk.conf" "$prefix/libexec/vesk/veskclient-check"; do
  [ -e "$f" ] || fail "not installed: $f"
done
hub=$prefix/lib/systemd/system/veskhub.service
if [ -e "$prefix/sbin/veskhub" ]; then
  for want in "EnvironmentFile=-$prefix/etc/default/veskhub" \
      "ExecStart=$prefix/sbin/veskhub \$VESKHUB_ARGS"; do
    grep -qxF -- "$want" "$hub" || fail "$hub lacks: $want"
  done
  [ -e "$prefix/etc/default/veskhub" ] || fail "not installed: $prefix/etc/default/veskhub"
fi

if command -v systemd-analyze >/dev/null && systemd-analyze --version >/dev/null 2>&1; then
  units=$(mktemp -d)
  cp "$client" "$units/veskclient@example.service"
  [ ! -e "$hub" ] || cp "$hub" "$units/"
  # The units name their man pages, which are below the prefix too.
  if ! out=$(cd "$units" && MANPATH="$prefix/share/man" systemd-analyze verify ./*.service 2>&1) ||
      grep -i vesk <<<"$out"; then
    echo "$out"
    fail "systemd-analyze verify"
  fi
  rm -rf "$units"
fi
[ "$failed" = 0 ] && echo "the source install keeps to $prefix"
exit "$failed"
