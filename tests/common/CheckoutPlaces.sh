#!/bin/sh
# Tests that run the build's programs as another user or inside a private /tmp
# pass wherever the checkout lies: in a folder only its owner may enter outside
# /tmp (root's home, mode 0700) and in one under /tmp (as `mktemp -d` makes
# it). For each place, in a private mount namespace, the folder that holds the
# source and build trees is bound below such a folder, and from there each
# program named runs with its filter, then the set-up's install test
# (InstallService.sh). Nothing of the machine changes but a folder under /tmp,
# removed at the end.
#   checkout-places.sh SOURCE BUILD PROGRAM FILTER [PROGRAM FILTER]...
# (each PROGRAM a path in BUILD). Exit 77 (skipped) without root or namespaces,
# and for a checkout that lies in such a place already (the suite then runs
# from there).
[ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
if [ "${CFX_IN_PLACE:-}" != 1 ]; then
  unshare -m --propagation private true 2>/dev/null || { echo "no mount namespace here: skipped"; exit 77; }
  # The folder that holds both trees, moved whole so that the way between them stays.
  top=$1
  while [ "$top" != / ] && [ "$2" != "$top" ] && [ "${2#"$top"/}" = "$2" ]; do top=$(dirname "$top"); done
  [ "$top" != / ] || { echo "the source and build trees share no folder but /: skipped"; exit 77; }
  # A checkout that lies in such a place already runs every test from there;
  # moved, its programs would still load their libraries from where it lies.
  case $top/ in /tmp/* | /var/tmp/*) echo "the checkout lies under $top already: skipped"; exit 77 ;; esac
  at=$top
  while [ "$at" != / ]; do
    case $(stat -c %A "$at") in
      ?????????[xt]) ;;
      *) echo "the checkout lies in $at, which only its owner may enter, already: skipped"; exit 77 ;;
    esac
    at=$(dirname "$at")
  done
  under_tmp=$(mktemp -d /tmp/cfx-checkout.XXXXXX) || exit 1
  status=0
  for place in home tmp; do
    CFX_IN_PLACE=1 unshare -m --propagation private sh "$0" "$place" "$under_tmp" "$@" || status=1
  done
  rm -rf "$under_tmp"
  exit $status
fi
set -eu
place=$1 under_tmp=$2 source=$3 build=$4
shift 4
top=$source
while [ "$build" != "$top" ] && [ "${build#"$top"/}" = "$build" ]; do top=$(dirname "$top"); done
exec 3<"$top"
case $place in
  home)  # root's home as Debian makes it, here only
    mount -t tmpfs -o size=1m,mode=0700 tmpfs /root
    folder=/root/cfx ;;
  tmp)
    [ "$(stat -c %a "$under_tmp")" = 700 ] || { echo "$under_tmp is not 0700"; exit 1; }
    folder=$under_tmp/cfx ;;
esac
mkdir -p "$folder"
mount -c --rbind /proc/self/fd/3 "$folder"
exec 3<&-

status=0
while [ $# -ge 2 ]; do
  program=$folder${1#"$top"}
  echo "== from $folder: $(basename "$program") --gtest_filter=$2"
  timeout -k 10 600 "$program" --gtest_filter="$2" || { echo "FAILED from $folder: $program"; status=1; }
  shift 2
done
moved_source=$folder${source#"$top"}
echo "== from $folder: InstallService.sh"
installed=0
timeout -k 10 600 sh "$moved_source/tests/service/InstallService.sh" "$moved_source" "$folder${build#"$top"}" ||
  installed=$?
[ "$installed" = 0 ] || [ "$installed" = 77 ] || { echo "FAILED from $folder: InstallService.sh"; status=1; }
exit $status
