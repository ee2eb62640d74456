#!/usr/bin/env bash
# A short, bounded libFuzzer session: builds the fuzz project (clang, -m32,
# ASan and UBSan) and runs one target (fuzz_tbl unless named) from its seed
# corpus, if it has one. Longer sessions: see fuzz/README.md.
#   run_fuzz.sh SRC BUILD [SECONDS [TARGET [CORPUS]]]
set -euo pipefail
src=$1 build=$2 seconds=${3:-60} target=${4:-fuzz_tbl} corpus=${5:-$1/fuzz/corpus/tbl}
cmake -S "$src/fuzz" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "$target" >/dev/null
mkdir -p "$build/work-$target"
cd "$build"
log="$build/$target.log"
dirs=("work-$target")
[ -d "$corpus" ] && dirs+=("$corpus")
if ! "./$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 "${dirs[@]}" >"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi
grep -E '^(#[0-9]+ *DONE|Done [0-9]+ runs)' "$log" | tail -n 2
