# Sourced by the CI scripts: `stage NAME COMMAND...` runs COMMAND and prints its
# wall time and the CPU time (user + system) of everything it ran; `stage_summary`
# prints every stage of this shell again, in one table.
stage_lines=()

stage_cpu() {  # the CPU seconds of this shell's finished children so far
  # Fields 16 and 17 of the shell's stat line, after its name in parentheses.
  local tck
  tck=$(getconf CLK_TCK)
  sed 's/.*) //' "/proc/$$/stat" | awk -v t="$tck" '{ printf "%.0f", ($14 + $15) / t }'
}

stage() {  # stage NAME COMMAND...: COMMAND's exit status
  local name=$1; shift
  local start=$SECONDS cpu0 cpu1 status
  cpu0=$(stage_cpu)
  "$@"
  status=$?
  cpu1=$(stage_cpu)
  local line
  line=$(printf '%-14s %6d s wall %7d s cpu%s' "$name" $((SECONDS - start)) $((cpu1 - cpu0)) \
    "$([ $status -eq 0 ] || echo "  (failed: $status)")")
  echo "== stage $line"
  stage_lines+=("$line")
  return $status
}

stage_summary() {
  echo "== stages"
  printf '   %s\n' "${stage_lines[@]}"
}
