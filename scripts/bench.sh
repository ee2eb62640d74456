#!/usr/bin/env bash
# Builds and runs every benchmark (bench/bench_*) pinned to one core, and the
# encrypted file of 1 GiB as whole `quor` processes beside age (pinned to one
# core and on every core, bench/bench_container.sh), then
# writes one table of all rows (reference time / module time, the reference
# named) and a chart of the same ratios to build/bench/:
#   build/bench/<bench>.json   Google Benchmark's own output of each run
#   build/bench/summary.md     the table
#   build/bench/ratios.svg     the chart (ratio above 1: the module is faster),
#                              also as ratios.png when rsvg-convert is there
# QUOR_BENCH_CPU picks the core (default: the last one); extra arguments go
# to every benchmark, e.g. --benchmark_filter=sign.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cpu="${QUOR_BENCH_CPU:-$(($(nproc) - 1))}"
out=build/bench
cmake --preset linux32 >/dev/null
benches=()
for src in bench/bench_*.cpp; do benches+=("$(basename "$src" .cpp)"); done
cmake --build --preset linux32 --target "${benches[@]}" quor
mkdir -p "$out"
rm -f "$out"/bench_*.json
for b in "${benches[@]}"; do
  echo "== $b on core $cpu"
  taskset -c "$cpu" "build/linux32/bench/$b" --benchmark_out="$out/$b.json" \
    --benchmark_out_format=json "$@"
done
echo "== bench_container (1 GiB, whole processes) on core $cpu and on every core"
bash bench/bench_container.sh build/linux32/tools/quor "$out/bench_container.json" "$cpu"
python3 scripts/bench_summary.py "$out" "$out"/bench_*.json
cat "$out/summary.md"
if command -v rsvg-convert >/dev/null; then rsvg-convert "$out/ratios.svg" -o "$out/ratios.png"; fi
echo "table: $out/summary.md, chart: $out/ratios.svg"
