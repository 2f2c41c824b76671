#!/bin/sh
# The programs named pass, or skip saying why, in the namespaces a container
# gives (what `unshare -m -i -n -p -u --fork --mount-proc` makes: a PID
# namespace of their own, no network adapter but lo, their own semaphore sets)
# with a fresh /tmp of their own, and they leave that /tmp empty. Nothing of
# the machine changes.
#   InContainer.sh SOURCE BUILD PROGRAM FILTER [PROGRAM FILTER]...
# (each PROGRAM a path in BUILD). Exit 77 (skipped) without root or
# namespaces, and for a checkout under /tmp (a fresh /tmp would hide it).
[ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
if [ "${CFX_IN_CONTAINER:-}" != 1 ]; then
  for tree in "$1" "$2"; do
    case $(realpath "$tree")/ in /tmp/*) echo "the checkout lies under /tmp, which a fresh /tmp hides: skipped"; exit 77 ;; esac
  done
  command -v ip >/dev/null || { echo "no ip command to bring lo up: skipped"; exit 77; }
  unshare -m -i -n -p -u --fork --mount-proc true 2>/dev/null ||
    { echo "no such namespaces here: skipped"; exit 77; }
  CFX_IN_CONTAINER=1 exec unshare -m -i -n -p -u --fork --mount-proc --propagation private sh "$0" "$@"
fi
set -u
shift 2
ip link set lo up || { echo "cannot bring lo up"; exit 1; }
mount -t tmpfs -o mode=1777 tmpfs /tmp || { echo "cannot mount a fresh /tmp"; exit 1; }
# The programs' own temporary directories go there, not where the caller's TMPDIR points.
unset TMPDIR CFX_TEST_ROOT CFX_TEST_DIR
status=0
while [ $# -ge 2 ]; do
  echo "== in a container: $(basename "$1") --gtest_filter=$2"
  # Within the caller's limit (CTest's 1,200 s), so that a hung program is still named here.
  timeout -k 10 1140 "$1" --gtest_filter="$2" || { echo "FAILED in a container: $1"; status=1; }
  left=$(ls -A /tmp)
  [ -z "$left" ] || { echo "FAILED: $(basename "$1") left in /tmp:"; echo "$left"; status=1; rm -rf /tmp/* /tmp/.[!.]*; }
  shift 2
done
exit $status
