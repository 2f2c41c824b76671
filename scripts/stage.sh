# Sourced by the CI scripts: `stage NAME COMMAND...` runs COMMAND and prints its
# wall time and the CPU time (user + system) of everything it ran; `stage_summary`
# prints every stage again, in one table. The script that sources this first starts
# the table (build/stages.log); scripts it runs add their stages to the same table.
if [ -z "${CFX_STAGE_LOG:-}" ]; then
  mkdir -p build
  export CFX_STAGE_LOG=$PWD/build/stages.log
  : >"$CFX_STAGE_LOG"
fi

stage_cpu() {  # the CPU seconds of this shell's finished children so far
  # Fields 16 and 17 of the shell's stat line, after its name in parentheses.
  local tck
  tck=$(getconf CLK_TCK)
  sed 's/.*) //' "/proc/$$/stat" | awk -v t="$tck" '{ printf "%.0f", ($14 + $15) / t }'
}

stage() {  # stage NAME COMMAND...: COMMAND's exit status
  local name=$1; shift
  local start=$SECONDS cpu0 cpu1 status line
  cpu0=$(stage_cpu)
  "$@"
  status=$?
  cpu1=$(stage_cpu)
  line=$(printf '%-14s %6d s wall %7d s cpu%s' "$name" $((SECONDS - start)) $((cpu1 - cpu0)) \
    "$([ $status -eq 0 ] || echo "  (failed: exit status $status)")")
  echo "== stage $line"
  # A full disk fails a stage in many ways; its free space tells it apart.
  [ $status -eq 0 ] || df -Ph . | awk 'NR == 2 { print "   (" $4 " free on the build folder'"'"'s disk)" }'
  echo "$line" >>"$CFX_STAGE_LOG"
  return $status
}

stage_summary() {
  echo "== stages"
  sed 's/^/   /' "$CFX_STAGE_LOG"
}
