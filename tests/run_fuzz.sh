#!/usr/bin/env bash
# A short, bounded libFuzzer session on the table engine: builds the fuzz
# project (clang, -m32, ASan and UBSan) and runs it from the seed corpus.
# Longer sessions: see fuzz/README.md.
set -euo pipefail
src=$1 build=$2 seconds=${3:-60}
cmake -S "$src/fuzz" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_tbl >/dev/null
mkdir -p "$build/work"
cd "$build"
log="$build/fuzz_tbl.log"
if ! ./fuzz_tbl -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
      work "$src/fuzz/corpus/tbl" >"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi
grep -E '^(#[0-9]+ *DONE|Done [0-9]+ runs)' "$log" | tail -n 2
