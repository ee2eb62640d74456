#!/usr/bin/env bash
# A short, bounded libFuzzer session on one fuzz target (fuzz_tbl, the table
# engine, by default; any fuzz_<name> of fuzz/): builds it in the fuzz
# project (clang, -m32, ASan and UBSan, files in memory) and runs it from
# its seed corpus, fuzz/corpus/<name after fuzz_>, when there is one.
# Longer sessions: see fuzz/README.md.
set -euo pipefail
src=$1 build=$2 seconds=${3:-60} target=${4:-fuzz_tbl}
# Absolute, so the paths below hold after the cd into the build folder.
src=$(cd "$src" && pwd)
build=$(mkdir -p "$build" && cd "$build" && pwd)
cmake -S "$src/fuzz" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "$target" >/dev/null
work="$build/work-$target"
mkdir -p "$work"
corpus=()
[ -d "$src/fuzz/corpus/${target#fuzz_}" ] && corpus=("$src/fuzz/corpus/${target#fuzz_}")
cd "$build"
log="$build/$target.log"
if ! "./$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      "$work" "${corpus[@]}" >"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi
grep -E '^(#[0-9]+ *DONE|Done [0-9]+ runs)' "$log" | tail -n 2
