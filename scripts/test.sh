#!/usr/bin/env bash
# Runs every test of both targets: installs what is missing, builds the
# linux32 and win32 presets, runs the native tests (also once more under
# AddressSanitizer and UndefinedBehaviorSanitizer) and the wine tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# The wine tests that need programs of the linux32 build, made first here,
# fail rather than skip when one is missing.
export QUOR_REQUIRE_LINUX_BUILD=1
status=0
for preset in linux32 linux32-asan win32; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: tests"
  ctest --preset "$preset" || status=1
done
exit $status
