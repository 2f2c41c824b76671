#!/bin/sh
# The set-up's last step as a fresh machine runs it: scripts/install-service
# installs BUILD and starts cfxd, which serves 127.0.0.1:61900, makes the
# default storage and tells a client of another's commit. Run again while
# another cfxd runs (a test's own, from the build tree, with a store of its
# own), it starts the installed service again with the new files and leaves
# the other one alone; the installed service ends on SIGTERM. Run inside
# private mount, network, process and IPC namespaces, so /etc, /opt,
# /var/local, /var/tmp, /tmp, the ports, the processes and the semaphore sets
# are the test's own (a cfxd left behind ends with the namespace, its sets with
# it): install-service.sh SOURCE BUILD. Exit 77 (skipped) without root or
# namespaces.
[ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
if [ "${CFX_IN_NAMESPACE:-}" != 1 ]; then
  namespaces="-m -n -p -i --fork --mount-proc --propagation private"
  unshare $namespaces true 2>/dev/null || { echo "no namespaces here: skipped"; exit 77; }
  etc=$(mktemp -d)
  status=0
  CFX_IN_NAMESPACE=1 CFX_ETC=$etc unshare $namespaces sh "$0" "$@" || status=$?
  rm -rf "$etc"
  exit $status
fi
set -eu
source=$1 build=$2
ip link set lo up
cp -a /etc/. "$CFX_ETC" && mount --bind "$CFX_ETC" /etc
# A checkout under a folder covered next stays where it was: each tree is held
# open across the mounts and bound back at its own path (-c: the path of the
# descriptor, not the name it shows, which the mounts hide).
exec 3<"$source" 4<"$build"
for dir in /opt /var/local /var/tmp /tmp; do mount -t tmpfs none "$dir"; done
keep() {  # keep FD TREE
  [ -d "$2" ] || { mkdir -p "$2" && mount -c --rbind "/proc/self/fd/$1" "$2"; }
}
keep 3 "$source"
keep 4 "$build"
exec 3<&- 4<&-

# The pid the installed service's pid file names once it serves 127.0.0.1:61900.
serving() {
  for _ in $(seq 1 300); do
    pid=$(cat /var/local/torvane/cfx/cfxd.pid 2>/dev/null || true)
    [ -n "$pid" ] && [ -e /var/local/torvane/cfx/Data/config3.cfx ] && ss -ltn | grep -q '127.0.0.1:61900 ' &&
      { echo "$pid"; return 0; }
    sleep 0.1
  done
  echo "the installed cfxd does not serve 127.0.0.1:61900" >&2
  return 1
}

# A client of the installed service commits a device and hears another client change it.
heard() {
  client=$build/examples/cfx_example_client
  out=/tmp/watcher.out
  "$client" >"$out" 2>&1 &
  watcher=$!
  for _ in $(seq 1 600); do grep -q waiting "$out" && break; sleep 0.1; done
  device=$(sed -n 's/^committed \({[^}]*}\).*/\1/p' "$out")
  [ -n "$device" ] || { echo "the client committed nothing: $(cat "$out")" >&2; return 1; }
  "$client" set "$device" 7001 >/dev/null
  wait "$watcher" || { echo "the watching client failed: $(cat "$out")" >&2; return 1; }
  grep -q "^heard $device .*7001" "$out" || { echo "the client heard nothing: $(cat "$out")" >&2; return 1; }
}

"$source/scripts/install-shared-dirs"
"$source/scripts/install-service" "$build"
first=$(serving)
[ "$(cat /proc/"$first"/comm)" = cfxd ] || { echo "the pid file does not name cfxd"; exit 1; }
[ "$(cat /etc/torvane/cfx/cfx.dir)" = /opt/torvane/cfx ] || { echo "cfx.dir does not name the installation"; exit 1; }
# What a program of one's own builds with, naming this installation.
for file in include/source/Servers/Stub/cfx.h include/datadictionary/cfxCoreIDs.h lib/cmake/cfx/cfxConfig.cmake; do
  [ -f "/opt/torvane/cfx/$file" ] || { echo "$file is not installed"; exit 1; }
done
grep -qx 'prefix=/opt/torvane/cfx' /opt/torvane/cfx/lib/pkgconfig/cfx.pc || { echo "cfx.pc does not name the installation"; exit 1; }
heard

# Another cfxd with a store, a port and an event-name suffix of its own.
mkdir -p /tmp/private/cfx/Data
printf '[STORAGE]\nEventNameAppend3 = P\nLocalServerEndpoint3 = 61999\n' >/tmp/private/cfx/Data/tessel.ini
ZKPUBAPPDATADIR=/tmp/private/ "$build/service/cfxd" -d
other=$(cat /tmp/private/cfx/cfxd.pid)

"$source/scripts/install-service" "$build"
second=$(serving)
[ "$second" != "$first" ] || { echo "the installed cfxd was not started again"; exit 1; }
kill -0 "$other" || { echo "the other cfxd was stopped"; exit 1; }
heard

# This script is the namespace's first process: the daemons' zombies are its own.
kill -TERM "$second"
for _ in $(seq 1 100); do
  [ "$(sed 's/.*) //' "/proc/$second/stat" 2>/dev/null | cut -d' ' -f1)" = Z ] && exit 0
  kill -0 "$second" 2>/dev/null || exit 0
  sleep 0.1
done
echo "cfxd did not end on SIGTERM"
exit 1
