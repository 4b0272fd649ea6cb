#!/usr/bin/env bash
# Checks one installed vesk package on this machine, installed alone:
#   bridge  veskclient runs and has its man page, the service user has its
#           groups, systemd accepts veskclient@.service, and the udev rules
#           give the calculators and the HID bridge (and nothing else) to
#           group plugdev and the seat's user. The rules are run by udevadm
#           against USB devices that umockdev simulates, in a mount namespace
#           of their own, so that the simulation leaves nothing in /run or
#           /dev.
#   hub     veskhub runs from /usr/sbin with its section-8 man page, without
#           libusb, and systemd accepts veskhub.service (a dynamic user).
#   sim     the simulators run, answer -h, and have their man pages.
# Usage: packaging/check-installed.sh bridge|hub|sim   (as root)
set -euo pipefail

role=${1:-}
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# check_program PATH: it is there, runs, answers -h with status 0, and has
# a man page.
check_program() {
  local path=$1 name
  name=$(basename "$path")
  if [ "$(command -v "$name")" != "$path" ]; then
    fail "$name is not $path"
  elif out=$("$path" -h 2>&1) && [ -n "$out" ]; then
    pass "$path -h"
  else
    fail "$path -h did not succeed"
  fi
  if man -w "$name" >/dev/null 2>&1; then pass "man $name"; else fail "no man page for $name"; fi
}

# check_units UNIT...: systemd-analyze verify accepts them.
check_units() {
  if ! command -v systemd-analyze >/dev/null || ! systemd-analyze --version >/dev/null 2>&1; then
    echo "skipped: systemd-analyze cannot run here"
    return
  fi
  # Warnings about our units fail the check; about other units, they do not.
  if out=$(systemd-analyze verify "$@" 2>&1); then
    if grep -i vesk <<<"$out"; then
      fail "systemd-analyze verify warns about $*"
    else
      pass "systemd-analyze verify $*"
    fi
  else
    echo "$out"
    fail "systemd-analyze verify $*"
  fi
}

case "$role" in
  bridge)
    check_program /usr/bin/veskclient
    # The service's check as the unit runs it, on the example and on a
    # configuration that cannot start a bridge.
    check=/usr/libexec/vesk/veskclient-check
    example_args=$(. /etc/vesk/example.conf && echo "$VESK_ARGS")
    # shellcheck disable=SC2086  # split at spaces, as systemd does
    if "$check" /etc/vesk/example.conf $example_args; then
      pass "the service's check accepts example.conf"
    else
      fail "the service's check refuses example.conf"
    fi
    if out=$("$check" /etc/vesk/example.conf -n hub 2>&1) ||
        [[ "$out" != *"cannot start a bridge"* ]]; then
      echo "$out"
      fail "the service's check lets a bridge without -l start"
    else
      pass "the service's check stops a bridge without -l"
    fi
    groups=" $(id -nG vesk 2>/dev/null || true) "
    if [[ "$groups" == *" dialout "* && "$groups" == *" plugdev "* ]]; then
      pass "user vesk in dialout and plugdev"
    else
      fail "user vesk has groups:$groups"
    fi
    check_units veskclient@example.service
    ;;
  hub)
    check_program /usr/sbin/veskhub
    [ "$(man -w veskhub 2>/dev/null)" = /usr/share/man/man8/veskhub.8.gz ] &&
      pass "veskhub(8)" || fail "veskhub's man page is not in section 8"
    if ldd /usr/sbin/veskhub | grep -q libusb; then fail "veskhub links libusb"; else pass "veskhub without libusb"; fi
    grep -qx 'DynamicUser=yes' /usr/lib/systemd/system/veskhub.service &&
      pass "veskhub.service has a dynamic user" || fail "veskhub.service has no dynamic user"
    check_units veskhub.service
    ;;
  sim)
    check_program /usr/bin/vesk-sim-arduino
    if [ -e /usr/bin/vesk-sim-ti84 ]; then check_program /usr/bin/vesk-sim-ti84; fi
    ;;
  *)
    echo "usage: $0 bridge|hub|sim" >&2
    exit 2
    ;;
esac

# --- udev rules --------------------------------------------------------------
# udevadm test NAME IDVENDOR IDPRODUCT PRODUCT: the rules' log for a USB
# device with these attributes.
udev_test() {
  local dir=$1 vendor=$2 product=$3 name=$4
  cat >"$dir/device" <<EOF
P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
N: bus/usb/001/077
E: DEVNAME=/dev/bus/usb/001/077
E: DEVTYPE=usb_device
E: DRIVER=usb
E: PRODUCT=$(printf '%x/%x/100' $((16#$vendor)) $((16#$product)))
E: BUSNUM=001
E: DEVNUM=077
E: MAJOR=189
E: MINOR=76
E: SUBSYSTEM=usb
A: idVendor=$vendor
A: idProduct=$product
A: product=$name
A: busnum=1
A: devnum=77
EOF
  unshare --mount --propagation private sh -c '
    mount -t tmpfs vesk-check /run &&
    mount -t tmpfs vesk-check /dev/char &&
    exec umockdev-run -d "$1" -- udevadm test --action=add /sys/devices/pci0000:00/0000:00:14.0/usb1/1-1
  ' sh "$dir/device" 2>&1
}

rules=/usr/lib/udev/rules.d/60-vesk.rules
if [ "$role" != bridge ]; then
  :
elif ! [ -f "$rules" ]; then
  fail "$rules is not installed"
elif ! command -v udevadm >/dev/null || ! command -v umockdev-run >/dev/null \
    || ! unshare --mount true 2>/dev/null; then
  echo "skipped: the udev rules need udevadm, umockdev-run and unshare"
else
  plugdev=$(getent group plugdev | cut -d: -f3)
  made_dev_char=0
  [ -d /dev/char ] || { mkdir /dev/char; made_dev_char=1; }
  work=$(mktemp -d)
  check_device() {
    local want=$1 vendor=$2 product=$3 name=$4 log
    log=$(udev_test "$work" "$vendor" "$product" "$name")
    if ! grep -q "Reading rules file: $rules" <<<"$log"; then
      echo "$log" | tail -20
      fail "udevadm did not read $rules"
      return
    fi
    # The last GROUP and MODE that any rule sets are the ones that hold.
    local group mode tags
    group=$(grep -E '^1-1: .* GROUP ' <<<"$log" | tail -1 || true)
    mode=$(grep -E '^1-1: .* MODE ' <<<"$log" | tail -1 || true)
    tags=$(grep -E '^TAGS=' <<<"$log" || true)
    if [ "$want" = yes ]; then
      if [[ "$group" == *"60-vesk.rules:"*" GROUP $plugdev" && "$mode" == *"60-vesk.rules:"*" MODE 0660" \
            && "$tags" == *":uaccess:"* ]]; then
        pass "udev: $vendor:$product '$name' for plugdev (0660) and the seat"
      else
        printf '%s\n%s\n%s\n' "$group" "$mode" "$tags"
        fail "udev: $vendor:$product '$name' is not given to plugdev and the seat"
      fi
    else
      # uaccess is not looked at here: systemd's own hwdb gives the seat
      # every TI link cable and calculator.
      if grep -E '60-vesk.rules:[0-9]+ ' <<<"$log"; then
        fail "udev: $vendor:$product '$name' is matched, and should not be"
      else
        pass "udev: $vendor:$product '$name' left alone"
      fi
    fi
  }
  check_device yes 0451 e003 "TI-84 Plus"
  check_device yes 0451 e008 "TI-84 Plus Silver Edition"
  check_device yes 16c0 05df "VeskBridge"
  check_device no 16c0 05df "SomeOtherGadget"
  check_device no 0451 e001 "TI-GRAPH LINK USB"
  rm -rf "$work"
  [ "$made_dev_char" = 0 ] || rmdir /dev/char
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of the installed vesk-$role failed"
  exit 1
fi
echo "the installed vesk-$role passed every check"
