#!/usr/bin/env bash
# Long fuzz sessions that add up: each target keeps its grown corpus, its
# findings and the log of every worker of every session under one campaign
# folder, so a campaign can stop and go on later from where its corpus
# stood, and `tally` counts the executions of all sessions together.
#
#   fuzz/campaign.sh run   BUILD CAMPAIGN TARGET WORKERS SECONDS
#   fuzz/campaign.sh tally CAMPAIGN
#
# run:   WORKERS libFuzzer workers of BUILD/TARGET for SECONDS each, from
#        CAMPAIGN/TARGET/corpus (seeded from fuzz/corpus on the first run);
#        findings land in CAMPAIGN/TARGET/findings, logs in
#        CAMPAIGN/TARGET/logs/<session>/. Stop a session early with SIGINT
#        to its workers, so that each prints its final count.
# tally: per target, the executions of every worker log (its final count,
#        or the last it printed when it was killed), sessions,
#        the highest coverage and features seen, and the findings kept.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

run() {
  local build=$1 campaign=$2 target=$3 workers=$4 seconds=$5
  local dir session
  session=$(date -u +%Y%m%dT%H%M%SZ)-$$
  mkdir -p "$campaign/$target"
  dir=$(cd "$campaign/$target" && pwd)
  mkdir -p "$dir/corpus" "$dir/findings" "$dir/logs/$session"
  if [ -z "$(ls -A "$dir/corpus")" ] && [ -d "$here/corpus/${target#fuzz_}" ]; then
    cp -r "$here/corpus/${target#fuzz_}/." "$dir/corpus/"
  fi
  local binary
  binary=$(cd "$build" && pwd)/$target
  cd "$dir/logs/$session"
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -jobs="$workers" -workers="$workers" -artifact_prefix="$dir/findings/" \
      "$dir/corpus" >session.log 2>&1 || true
}

# The executions of one worker: its final count when it printed one (at its
# time limit, or stopped with SIGINT), else the last count it printed.
executions() {
  local n
  n=$(grep -aoE '^stat::number_of_executed_units: [0-9]+' "$1" | tail -n 1 | awk '{print $2}')
  [ -n "$n" ] || n=$(grep -aoE '^#[0-9]+' "$1" | tail -n 1 | tr -d '#')
  echo "${n:-0}"
}

tally() {
  local campaign=$1
  printf '| target | sessions | workers | executions | cov | ft | findings |\n'
  printf '|---|---|---|---|---|---|---|\n'
  for dir in "$campaign"/fuzz_*; do
    [ -d "$dir/logs" ] || continue
    local total=0 logs=0 cov=0 ft=0 n
    for log in "$dir"/logs/*/fuzz-*.log; do
      [ -f "$log" ] || continue
      n=$(executions "$log")
      total=$((total + ${n:-0}))
      logs=$((logs + 1))
      local c f
      c=$(grep -aoE 'cov: [0-9]+' "$log" | awk '{print $2}' | sort -n | tail -n 1)
      f=$(grep -aoE 'ft: [0-9]+' "$log" | awk '{print $2}' | sort -n | tail -n 1)
      [ "${c:-0}" -gt "$cov" ] && cov=$c
      [ "${f:-0}" -gt "$ft" ] && ft=$f
    done
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$(basename "$dir")" \
      "$(find "$dir/logs" -mindepth 1 -maxdepth 1 -type d | wc -l)" "$logs" "$total" "$cov" "$ft" \
      "$(find "$dir/findings" -type f | wc -l)"
  done
}

case "${1:-}" in
  run) shift; run "$@" ;;
  tally) shift; tally "$@" ;;
  *) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
