#!/usr/bin/env bash
# System calls per call of each marked benchmark row: runs a benchmark
# program under strace with QUOR_BENCH_MARKS set and counts, per row, the
# system calls between its "begin" and "end-<calls>" marks (the marks
# themselves not counted), divided by the calls of the stretch.
#   bench/count_syscalls.sh build/linux32/bench/bench_tbl [benchmark options...]
set -euo pipefail
program=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
QUOR_BENCH_MARKS=1 strace -f -qq -o "$log" "$program" --benchmark_min_time=0.01 "$@" >/dev/null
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
