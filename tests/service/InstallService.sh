#!/bin/sh
# The set-up's last step as a fresh machine runs it: scripts/install-service
# installs BUILD and starts cfxd, which serves 127.0.0.1:61900, makes the
# default storage and ends on SIGTERM. Run inside private mount, network and
# process namespaces, so /etc, /opt, /var/local, /var/tmp, the port and the
# processes are the test's own (a cfxd left behind ends with the namespace):
# install-service.sh SOURCE BUILD. Exit 77 (skipped) without root or namespaces.
[ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
if [ "${CFX_IN_NAMESPACE:-}" != 1 ]; then
  namespaces="-m -n -p --fork --mount-proc --propagation private"
  unshare $namespaces true 2>/dev/null || { echo "no namespaces here: skipped"; exit 77; }
  CFX_IN_NAMESPACE=1 exec unshare $namespaces sh "$0" "$@"
fi
set -eu
source=$1 build=$2
etc=$(mktemp -d)
trap 'rm -rf "$etc"' EXIT
ip link set lo up
cp -a /etc/. "$etc" && mount --bind "$etc" /etc
for dir in /opt /var/local /var/tmp; do mount -t tmpfs none "$dir"; done
"$source/scripts/install-shared-dirs"
"$source/scripts/install-service" "$build"
pid=""
for _ in $(seq 1 300); do
  pid=$(pgrep -x cfxd || true)
  [ -n "$pid" ] && [ -e /var/local/torvane/cfx/Data/config3.cfx ] && ss -ltn | grep -q '127.0.0.1:61900 ' && break
  sleep 0.1
done
[ -n "$pid" ] || { echo "cfxd did not start"; exit 1; }
ss -ltn | grep -q '127.0.0.1:61900 ' || { echo "cfxd does not serve 127.0.0.1:61900"; exit 1; }
[ -e /var/local/torvane/cfx/Data/config3.cfx ] || { echo "the default storage was not made"; exit 1; }
[ "$(cat /etc/torvane/cfx/cfx.dir)" = /opt/torvane/cfx ] || { echo "cfx.dir does not name the installation"; exit 1; }
kill -TERM "$pid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done
echo "cfxd did not end on SIGTERM"
exit 1
