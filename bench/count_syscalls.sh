#!/usr/bin/env bash
# System calls per call of the write, lookup and scan rows of bench_tbl: runs it
# with QUOR_BENCH_MARKS set, lets it stop itself at its first mark (after the
# inserts that build one configuration's tables), traces the rest with
# strace and counts, per row, the system calls between its "begin" and
# "end-<calls>" marks (the marks themselves not counted), divided by the
# calls. One configuration per run, since its inserts are not traced:
#   bench/count_syscalls.sh build/linux32/bench/bench_tbl locks_1MiB
set -euo pipefail
program=$1
config=$2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
QUOR_BENCH_MARKS=1 "$program" --benchmark_min_time=0.01 "--benchmark_filter=^$config/" >/dev/null 2>&1 &
pid=$!
until [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = T ]; do
  kill -0 "$pid" 2>/dev/null || { echo "the program ended before its first mark" >&2; exit 1; }
  sleep 0.2
done
strace -f -qq -p "$pid" -o "$log" &
tracer=$!
sleep 1
kill -CONT "$pid"
wait "$pid" || true
wait "$tracer" || true
awk '
  /\/quor-mark\// {
    match($0, /\/quor-mark\/[^"]*/)
    path = substr($0, RSTART + 11, RLENGTH - 11)
    n = split(path, part, "/")
    what = part[n]
    name = substr(path, 1, length(path) - length(what) - 1)
    if (what == "begin") { inside[name] = 1; next }
    if (what ~ /^end-/) {
      inside[name] = 0
      calls[name] += substr(what, 5) + 0
      if (!(name in order)) { order[name] = ++rows; names[rows] = name }
    }
    next
  }
  { for (k in inside) if (inside[k]) count[k]++ }
  END {
    printf "%-56s %14s\n", "case", "syscalls/call"
    for (i = 1; i <= rows; i++) printf "%-56s %14.3f\n", names[i], count[names[i]] / calls[names[i]]
  }
' "$log"
