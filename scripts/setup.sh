#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need:
# the 32-bit GNU toolchain, the mingw-w64 cross compiler, wine for running the
# Windows module, the 32-bit reference libraries the tests and benchmarks
# compare with (LMDB beside SQLite for the engine),
# pkg-config for the installed-package test, python3 for the benchmark
# summary, minisign and age, the references of the whole-process signing
# and encrypted-file rows, and valgrind with the 32-bit C library's
# debugging symbols (which memcheck needs to run a 32-bit program) for the
# taint test.
# Safe to run any number of times; does nothing when everything is present.
set -euo pipefail

packages=(
  cmake make g++ g++-multilib g++-mingw-w64-i686 clang
  wine wine32:i386
  libgcrypt20-dev:i386 libgmp-dev:i386 libssl-dev:i386 libsqlite3-dev:i386 liblmdb-dev:i386
  libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386
  libclang-rt-14-dev pkg-config python3 libcli11-dev minisign age
  valgrind libc6-dbg:i386
)

missing=()
have_i386=0
dpkg --print-foreign-architectures | grep -qx i386 && have_i386=1
if [ "$have_i386" = 1 ]; then
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
else
  missing=("${packages[@]}")
fi
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
[ "$have_i386" = 1 ] || $sudo dpkg --add-architecture i386
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
