#!/usr/bin/env bash
# Builds the quor tool for 32-bit Linux and runs its demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset linux32 >/dev/null
cmake --build --preset linux32 --target quor >/dev/null
exec build/linux32/tools/quor demo "$@"
