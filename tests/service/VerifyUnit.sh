#!/bin/sh
# systemd-analyze verify of the service's unit, its ExecStart pointed at the
# built cfxd (the installed one need not exist here): verify-unit.sh UNIT CFXD DIR.
# Exit 77 (skipped) where systemd-analyze is not installed.
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze here"; exit 77; }
mkdir -p "$3" || exit 1
sed "s|^ExecStart=/opt/torvane/cfx/cfxd|ExecStart=$2|" "$1" >"$3/cfxd.service" || exit 1
exec systemd-analyze verify "$3/cfxd.service"
