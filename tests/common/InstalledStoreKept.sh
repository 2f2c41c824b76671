#!/usr/bin/env bash
# A test run leaves the machine's installed store as it found it. Each command
# given runs in turn, as root, in a private mount namespace where a stand-in
# of an installed store lies at the installed store's paths: its registry,
# storage and settings in /var/local/torvane/cfx/Data (bound over /var/local),
# its installation named in /etc/torvane/cfx/cfx.dir and files in
# /opt/torvane/cfx (bound there on overlays of /etc and /opt, so that neither
# the machine's own nor their absence shows). After each command not one file
# of the stand-in may have changed, come or gone: one that did is named with
# what changed, and the stand-in is made anew for the next. A command that
# fails, or a test program whose filter names no case, fails the test too,
# since it may have ended before it reached the store. Nothing of the machine
# changes but a folder under TMPDIR, removed at the end.
#   InstalledStoreKept.sh COMMAND... [-- COMMAND...]...
# Exit 77 (skipped) without root or a mount namespace.
set -euo pipefail
if [ "${CFX_BESIDE_STORE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
  unshare -m --propagation private true 2>/dev/null || { echo "no mount namespace here: skipped"; exit 77; }
  work=$(mktemp -d)
  status=0
  CFX_BESIDE_STORE=1 CFX_STORE_WORK=$work unshare -m --propagation private bash "$0" "$@" || status=$?
  rm -rf "$work"
  exit $status
fi
work=$CFX_STORE_WORK
store=$work/store pristine=$work/pristine
levels=(var/local etc/torvane opt/torvane)

# As `scripts/setup` leaves a machine, in small: the service's registry (the
# storage and the core dictionary registered) with its digest, the storage,
# the settings and the pid file; the installation's name and files.
data=$pristine/var/local/torvane/cfx/Data
mkdir -p "$data" "$pristine/etc/torvane/cfx" "$pristine/opt/torvane/cfx/DataDictionaries"
cat >"$data/cfx.cfr" <<'REGISTRY'
[TESSEL]
ConfigFile = "/var/local/torvane/cfx/Data/config3.cfx"
[TESSELComponents]
cfxdd = "cfxdd"
[cfxdd]
Identifier = "790F6A90-E0D8-11D3-AA15-005004D131EE"
FileName = "/opt/torvane/cfx/DataDictionaries/libcfxdd.so"
SchemaVersion = 2
REGISTRY
# The side file: the registry's MD5 digest, 16 bytes.
perl -e 'print pack("H*", (split " ", `md5sum "$ARGV[0]"`)[0])' "$data/cfx.cfr" >"$data/cfx.cf5"
printf 'the installed storage\n' >"$data/config3.cfx"
printf '[STORAGE]\nRemoteServerEnabled3 = 0\n' >"$data/tessel.ini"
printf '4242\n' >"$pristine/var/local/torvane/cfx/cfxd.pid"
printf '/opt/torvane/cfx\n' >"$pristine/etc/torvane/cfx/cfx.dir"
printf 'the installed service\n' >"$pristine/opt/torvane/cfx/cfxd"
printf 'the installed core dictionary\n' >"$pristine/opt/torvane/cfx/DataDictionaries/libcfxdd.so"
find "$pristine" -type d -exec chmod 0755 {} +
find "$pristine" -type f -exec chmod 0644 {} +

# Every entry with its kind, mode, owner and link target; every file's digest.
snapshot() {
  (cd "$store" && find . -printf '%p %y %m %U:%G %l\n' | LC_ALL=C sort &&
    find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2)
}
make_store() {
  for level in "${levels[@]}"; do
    mkdir -p "$store/$level"
    find "$store/$level" -mindepth 1 -delete
    cp -a "$pristine/$level/." "$store/$level/"
  done
}
make_store
snapshot >"$work/before"

# The overlays' upper levels on a file system that takes them, wherever TMPDIR lies.
mkdir "$work/ns"
mount -t tmpfs -o size=1m tmpfs "$work/ns"
mount --bind "$store/var/local" /var/local
for top in etc opt; do
  mkdir "$work/ns/$top" "$work/ns/$top-work"
  mount -t overlay overlay -o "lowerdir=/$top,upperdir=$work/ns/$top,workdir=$work/ns/$top-work" "/$top"
  mkdir -p "/$top/torvane"
  mount --bind "$store/$top/torvane" "/$top/torvane"
done

status=0
while [ $# -gt 0 ]; do
  command=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do command+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  # Named from the program on (an emulator's words before it left out), its paths by their last part.
  shown=("${command[@]}")
  for at in "${!command[@]}"; do
    if [[ ${command[at]} == /* && -f ${command[at]} && -x ${command[at]} ]]; then shown=("${command[@]:at}"); break; fi
  done
  said=""
  for word in "${shown[@]}"; do [[ $word == /* ]] && word=${word##*/}; said+="${said:+ }$word"; done
  echo "== beside an installed store: $said"
  # Within the caller's limit, so that a hung program is still named here.
  ran=0
  timeout -k 10 600 "${command[@]}" >"$work/said" 2>&1 || ran=$?
  cat "$work/said"
  [ "$ran" = 0 ] || [ "$ran" = 77 ] || { echo "FAILED beside an installed store: $said (exit $ran)"; status=1; }
  # A filter that no longer names a case would let its program pass untried.
  if grep -q '^\[==========\] 0 tests from' "$work/said"; then
    echo "FAILED: $said ran no test"
    status=1
  fi
  if ! snapshot | cmp -s "$work/before" -; then
    echo "FAILED: $said changed the installed store:"
    # The texts' changes (the digests, bytes, show in the listing below it).
    diff -r -u --no-dereference -x '*.cf5*' "$pristine" "$store" | head -n 60 || true
    snapshot | diff "$work/before" - | head -n 40 || true
    status=1
    make_store
  fi
done
exit $status
