#!/usr/bin/env bash
# Protected documents cross between the two builds: the Linux build writes a
# key directory with two key files, a signed document and encrypted data;
# QUOR32.DLL under wine checks and decrypts them and signs, encrypts,
# forwards and names files in turn; the Linux build checks what it left.
#   protect_roundtrip.sh LINUX_PROTECT_TOOL WINE HOST_EXE DLL
# Exits 77 (skipped) when the Linux build has not been made (see
# linux_build.sh).
set -euo pipefail
tool=$1 wine=$2 host=$3 dll=$4
source "$(dirname "$0")/linux_build.sh"
require_linux_tool "$tool"
dir=$(mktemp -d "${TMPDIR:-/tmp}/quor-protect-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$tool" make "$dir"
windir="Z:$(printf '%s' "$dir" | tr / '\\')"
"$wine" "$host" "$dll" "$windir"
"$tool" verify "$dir"
