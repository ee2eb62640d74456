#!/usr/bin/env bash
# The installed package as a host developer meets it: `cmake --install` of a
# build into a scratch prefix, the files in place (on Linux the module under
# its SONAME libquor32.so.5 with the conventional links, and the tool's
# manual page, which must read cleanly and show every command's usage line
# as the tool's help gives it), the installed tool runs, the example host built
# against the installed files with CMake (shared and static module) and with
# pkg-config (and on Linux from the build folder, as the README links it),
# and every build of it run on a key directory, with no library path set,
# checking its words and the files it writes.
#   install_test.sh linux SOURCE BUILD KEYFILE_TOOL
#   install_test.sh win32 SOURCE BUILD KEYFILE_TOOL WINE
# KEYFILE_TOOL is the Linux build's tests/keyfile_tool, which writes the key
# directory. Exits 77 (skipped) when it is missing, after the install and the
# builds have been checked.
set -euo pipefail
target=$1 source=$2 build=$(cd "$3" && pwd) keyfile_tool=$4 wine=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/quor-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
common=(include/quor32.h include/quor32_status.h include/quor32_text.h share/quor32/QUOR32.def lib/libquor32.a
        lib/cmake/quor32/quor32Config.cmake lib/cmake/quor32/quor32ConfigVersion.cmake
        lib/pkgconfig/quor32.pc)
if [ "$target" = linux ]; then
  files=("${common[@]}" lib/libquor32.so lib/libquor32.so.5 lib/libquor32.so.5.18 bin/quor share/man/man1/quor.1)
  toolchain=$source/cmake/linux32.cmake cc=(gcc -m32)
else
  files=("${common[@]}" bin/QUOR32.DLL lib/libQUOR32.dll.a bin/quor.exe)
  toolchain=$source/cmake/mingw-i686.cmake cc=(i686-w64-mingw32-gcc)
fi
for f in "${files[@]}"; do [ -f "$prefix/$f" ] || fail "not installed: $f"; done
echo "ok   installed: ${files[*]}"

if [ "$target" = linux ]; then
  [ "$(readlink "$prefix/lib/libquor32.so")" = libquor32.so.5 ] &&
    [ "$(readlink "$prefix/lib/libquor32.so.5")" = libquor32.so.5.18 ] ||
    fail "the links are not libquor32.so -> libquor32.so.5 -> libquor32.so.5.18"
  soname=$(readelf -d "$prefix/lib/libquor32.so.5.18" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = libquor32.so.5 ] || fail "SONAME is '$soname', not libquor32.so.5"
  echo "ok   libquor32.so -> libquor32.so.5 (SONAME) -> libquor32.so.5.18"
  version=$("$prefix/bin/quor" --version) || fail "the installed quor does not run"
  [[ "$version" == *"QUOR32 module version 518"* ]] || fail "quor --version: $version"
  # The page reads without a warning, and each command's usage line is in
  # it as the tool's own help gives it.
  page=$work/quor.1.txt
  if command -v man >/dev/null; then
    LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l "$prefix/share/man/man1/quor.1" >"$page" 2>"$work/man.err" ||
      fail "man -l quor.1"
    [ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "the manual page has roff warnings"; }
  else
    sed 's/\\-/-/g; s/\\&//g; s/\\f[BIR]//g' "$prefix/share/man/man1/quor.1" >"$page"
  fi
  for section in NAME SYNOPSIS DESCRIPTION COMMANDS ENVIRONMENT; do
    grep -q "^$section" "$page" || fail "the manual page has no $section section"
  done
  commands=$("$prefix/bin/quor" help | sed -n '/^Commands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
  [ "$(wc -w <<<"$commands")" -ge 15 ] || fail "quor help lists too few commands: $commands"
  for cmd in $commands; do
    usage=$("$prefix/bin/quor" help "$cmd" | sed -n 's/^Usage: //p')
    grep -qF "$usage" "$page" || fail "the manual page lacks '$usage'"
  done
  echo "ok   bin/quor runs; its manual page reads cleanly and holds the usage of every command"
else
  version=$("$wine" "$prefix/bin/quor.exe" --version | tr -d '\r') || fail "the installed quor.exe does not run"
  [[ "$version" == *"QUOR32 module version 518"* ]] || fail "quor.exe --version: $version"
  echo "ok   bin/quor.exe runs beside bin/QUOR32.DLL"
fi

# The example, built the two ways a host would build it. The build folder
# must not be what finds the module: only the prefix is named.
cmake -S "$source/examples" -B "$work/example" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "example: configure against the installed package"; }
cmake --build "$work/example" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "example: CMake build"; }
echo "ok   example built with find_package(quor32)"
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs quor32) ||
  fail "pkg-config does not know quor32"
exe=$work/example/sign_and_encrypt_pc
[ "$target" = linux ] || exe=$exe.exe
# shellcheck disable=SC2086
"${cc[@]}" -std=c99 -Wall -Wextra -pedantic -Werror -o "$exe" "$source/examples/sign_and_encrypt.c" $flags ||
  fail "example: pkg-config build ($flags)"
echo "ok   example built with pkg-config: $flags"
names=(sign_and_encrypt sign_and_encrypt_static sign_and_encrypt_pc)
if [ "$target" = linux ]; then
  # The README's line for a host linked straight from the build folder.
  "${cc[@]}" -I"$source/include" -o "$work/example/sign_and_encrypt_tree" "$source/examples/sign_and_encrypt.c" \
    -L"$build" -Wl,-rpath,"$build" -lquor32 || fail "example: linked from the build folder"
  names+=(sign_and_encrypt_tree)
fi

if [ ! -x "$keyfile_tool" ]; then
  echo "skipped: the example was built but not run: build the linux32 preset first ($keyfile_tool is missing)"
  exit 77
fi
mkdir "$work/keys"
"$keyfile_tool" make "$work/keys" >"$work/keys.log" || { cat "$work/keys.log"; fail "key directory"; }
printf 'secret\n' >"$work/password"
head -c 1001 /dev/urandom >"$work/doc"   # 1001 = 125 blocks of 8 and a tail of 1
# No library path: the Linux programs find libquor32.so through what the
# package gave them, the Windows ones find QUOR32.DLL beside them.
unset LD_LIBRARY_PATH
run() {
  local exe=$1
  rm -f "$work/doc.sig" "$work/doc.enc"
  if [ "$target" = linux ]; then
    (cd / && "$exe" "$work/keys" "$work/keys/USER.KEY" "$work/password" "$work/doc")
  else
    local w="Z:$(printf '%s' "$work" | tr / '\\')"
    (cd / && "$wine" "$exe" "$w\\keys" "$w\\keys\\USER.KEY" "$w\\password" "$w\\doc") | tr -d '\r'
  fi
}
for name in "${names[@]}"; do
  exe=$work/example/$name
  [ "$target" = linux ] || exe=$exe.exe
  out=$(run "$exe") || { echo "$out"; fail "$name exits non-zero"; }
  for words in "QuorLoadSecKey                          0  key loaded" "0  signature verifies" \
               "219  signature does not verify" "every step succeeded"; do
    grep -qF "$words" <<<"$out" || { echo "$out"; fail "$name: no \"$words\""; }
  done
  [ "$(stat -c %s "$work/doc.sig")" = 90 ] || fail "$name: the signature block is not 90 bytes"
  [ "$(stat -c %s "$work/doc.enc")" = $((68 + 1001)) ] || fail "$name: the encrypted file is not 68 + 1001 bytes"
  cmp -s <(tail -c 1 "$work/doc.enc") <(tail -c 1 "$work/doc") || fail "$name: the tail of length mod 8 changed"
  ! cmp -s <(tail -c 1001 "$work/doc.enc" | head -c 1000) <(head -c 1000 "$work/doc") ||
    fail "$name: the whole blocks were not encrypted"
  echo "ok   $name ran without a library path"
done
# A failure reads in words too, and fails the run.
printf 'wrong\n' >"$work/password"
if out=$(run "$exe"); then echo "$out"; fail "a wrong password passes"; fi
grep -qF "QuorLoadSecKey                        215  wrong password" <<<"$out" || { echo "$out"; fail "no words for 215"; }
echo "ok   a wrong password is reported as such"
