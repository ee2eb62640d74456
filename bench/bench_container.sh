#!/usr/bin/env bash
# Whole-process encryption and decryption of 1 GiB: `quor encrypt` and
# `quor decrypt` (authenticated, signed) beside `age -e` and `age -d` of the
# same file in the same run, each pinned to one core and with every core
# the machine gives (age uses one). Writes the rows as Google Benchmark
# JSON for scripts/bench_summary.py, and prints them.
#   bench_container.sh QUOR OUT.json [CPU]
# QUOR_BENCH_MIB sets the size (default 1024), QUOR_BENCH_REPS the runs of
# each case (default 3; the median counts). The file lives in a temporary
# folder, removed at the end.
set -euo pipefail
quor=$(realpath "$1") out=$2 cpu=${3:-$(($(nproc) - 1))}
mib=${QUOR_BENCH_MIB:-1024} reps=${QUOR_BENCH_REPS:-3}
command -v age >/dev/null || { echo "age is not installed (scripts/setup.sh)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'bench\n' >pw
"$quor" init net BE000001 BE000002 --test-params --password-file pw >/dev/null
age-keygen -o age.key 2>/dev/null
recipient=$(sed -n 's/^# public key: //p' age.key)
head -c $((mib * 1024 * 1024)) /dev/urandom >plain

# seconds CPUS CMD...: the wall time of one run.
seconds() {
  local cpus=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  taskset -c "$cpus" "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

Q=(--dir net --password-file pw)
rows=()
for where in one_core all_cores; do
  cpus=$cpu
  [ $where = all_cores ] && cpus=0-$(($(nproc) - 1))
  for step in encrypt decrypt; do
    quorTimes=() ageTimes=()
    for _ in $(seq "$reps"); do
      if [ $step = encrypt ]; then
        quorTimes+=("$(seconds "$cpus" "$quor" encrypt plain -o plain.q32 -r BE000002 --key BE000001 "${Q[@]}")")
        ageTimes+=("$(seconds "$cpus" age -e -r "$recipient" -o plain.age plain)")
      else
        quorTimes+=("$(seconds "$cpus" "$quor" decrypt plain.q32 -o plain.out --key BE000002 "${Q[@]}")")
        cmp -s plain plain.out || { echo "quor decrypt gave other bytes"; exit 1; }
        ageTimes+=("$(seconds "$cpus" age -d -i age.key -o plain.aout plain.age)")
      fi
    done
    case=${step}_${mib}mib_${where}
    rows+=("$case/quor $(printf '%s\n' "${quorTimes[@]}" | median)")
    rows+=("$case/ref $(printf '%s\n' "${ageTimes[@]}" | median)")
  done
done

{
  echo '{"context": {"note": "whole processes, wall time"}, "benchmarks": ['
  sep=""
  for r in "${rows[@]}"; do
    read -r name s <<<"$r"
    printf '%s{"name": "%s", "run_name": "%s", "run_type": "iteration", "real_time": %s, "time_unit": "s"}\n' \
      "$sep" "$name" "$name" "$s"
    sep=","
  done
  echo ']}'
} >"$out"
printf '%-32s %10s %10s %10s\n' case "quor (s)" "age (s)" "age/quor"
for ((i = 0; i < ${#rows[@]}; i += 2)); do
  read -r name q <<<"${rows[i]}"
  read -r _ a <<<"${rows[i + 1]}"
  printf '%-32s %10.2f %10.2f %9.2fx\n' "${name%/quor}" "$q" "$a" "$(awk -v a="$a" -v q="$q" 'BEGIN { print a / q }')"
done
