#!/bin/bash
# The real veskclient and veskhub writing to a real systemd-journald, as a
# service's standard error does: the journal files each line under its
# priority, with the text as the program wrote it. The journald runs in a
# mount namespace of its own, on a tmpfs, so the machine's logs stay as they
# are. Needs root and systemd-journald; skipped (77) without them.
#   real_journald.sh VESKCLIENT VESKHUB
set -u
client=$1 hub=$2
journald=/lib/systemd/systemd-journald
if [ "$(id -u)" != 0 ] || [ ! -x "$journald" ] || ! command -v systemd-cat >/dev/null ||
  ! command -v unshare >/dev/null; then
  echo "needs root, systemd-journald, systemd-cat and unshare"
  exit 77
fi
if [ -z "${VESK_IN_NAMESPACE:-}" ]; then
  VESK_IN_NAMESPACE=1 exec unshare -m --propagation private "$0" "$@"
fi

for d in /run/systemd /run/log; do
  mkdir -p "$d" && mount -t tmpfs tmpfs "$d" || { echo "cannot mount a tmpfs on $d"; exit 77; }
done
[ -d /var/log/journal ] && mount -t tmpfs tmpfs /var/log/journal
"$journald" >/dev/null 2>&1 &
journald_pid=$!
trap 'kill $journald_pid 2>/dev/null; wait $journald_pid 2>/dev/null' EXIT
for _ in $(seq 100); do
  [ -S /run/systemd/journal/stdout ] && break
  sleep 0.1
done
[ -S /run/systemd/journal/stdout ] || { echo "journald did not start"; exit 1; }

# systemd-cat hands the program a stream to journald, as systemd does for a
# service; JOURNAL_STREAM names it, as systemd sets it.
as_service() {
  local tag=$1
  shift
  systemd-cat -t "$tag" sh -c \
    'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); export JOURNAL_STREAM; exec "$@"' \
    sh "$@"
}
as_service vesk-bridge "$client" -d direct -r -c /dev/null -n hub -l me -s 127.0.0.1
as_service vesk-hub "$hub" -x
# A copy of JOURNAL_STREAM that names another stream changes nothing.
JOURNAL_STREAM=1:1 systemd-cat -t vesk-hub-inherited "$hub" -x

expect() {  # tag priority message
  local got
  for _ in $(seq 50); do
    got=$(journalctl --no-pager -D /run/log/journal -t "$1" -p "$2..$2" -o cat 2>/dev/null)
    grep -qxF -- "$3" <<<"$got" && return 0
    sleep 0.1
  done
  echo "no line '$3' at priority $2 for $1; the journal has:"
  journalctl --no-pager -D /run/log/journal -t "$1" -o verbose | grep -E 'PRIORITY|MESSAGE='
  failed=1
}
failed=0
expect vesk-bridge 4 "Warning: -c command-line option ignored for Direct USB"
expect vesk-bridge 3 "Failed to open Direct USB connection to calculator."
expect vesk-bridge 6 "Info: Using default port 4295"
expect vesk-hub 3 "veskhub: unknown option -x"
expect vesk-hub 6 "usage: veskhub [-l ADDRESS] [-p PORT] [-c FILE] [-v] [-h] [--version]"
expect vesk-hub-inherited 6 "veskhub: unknown option -x"
exit $failed
