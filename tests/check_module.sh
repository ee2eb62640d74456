#!/usr/bin/env bash
# Checks the built module against exports/QUOR32.def:
#   linux LIB: its dynamic symbols are exactly the .def names, and it imports
#              no heap allocator;
#   win32 LIB: its export table holds exactly the .def names at their
#              ordinals, and it imports only system DLLs.
set -euo pipefail
kind=$1 lib=$2 def=$3
expected=$(awk '$2 ~ /^@[0-9]+$/ { print substr($2, 2) ":" $1 }' "$def" | sort)

if [ "$kind" = linux ]; then
  actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRW]$/ { sub(/@.*/, "", $3); print $3 }' | sort -u)
  want=$(printf '%s\n' "$expected" | cut -d: -f2 | sort)
  if [ "$actual" != "$want" ]; then
    echo "exported symbols differ"; diff <(echo "$want") <(echo "$actual") || true; exit 1
  fi
  bad=$(nm -D --undefined-only "$lib" | awk '{ sub(/@.*/, "", $2); print $2 }' |
        grep -E '^(malloc|calloc|realloc|_Znwj|_Znaj|_ZnwjRKSt9nothrow_t|_ZnajRKSt9nothrow_t)$' || true)
  if [ -n "$bad" ]; then echo "the module imports a heap allocator: $bad"; exit 1; fi
  echo "libquor32.so exports $(echo "$actual" | wc -l) names, imports no allocator"
else
  dump=$(i686-w64-mingw32-objdump -p "$lib")
  base=$(awk '/^Ordinal Base/ { print $3; exit }' <<<"$dump")
  actual=$(awk -v base="$base" '
      /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
      on && /^[ \t]*\[ *[0-9]+\] / { gsub(/[][]/, " "); print base + $1 ":" $2; next }
      on { on = 0 }' <<<"$dump" | sort)
  if [ "$actual" != "$expected" ]; then
    echo "export table differs"; diff <(echo "$expected") <(echo "$actual") || true; exit 1
  fi
  imports=$(sed -n 's/.*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | tr -d '\r')
  for imp in $imports; do
    case "$imp" in
      kernel32.dll|user32.dll|advapi32.dll|bcrypt.dll|msvcrt.dll|ntdll.dll|api-ms-win-*) ;;
      *) echo "QUOR32.DLL imports a non-system library: $imp"; exit 1 ;;
    esac
  done
  echo "QUOR32.DLL exports $(echo "$actual" | wc -l) names at their ordinals; imports: $imports"
fi
