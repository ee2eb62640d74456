#!/usr/bin/env bash
# A key file crosses between the two builds: the Linux build registers a
# user, QUOR32.DLL under wine loads the key file, fails to replace it while
# another handle holds it, changes its password and renews the key, and the
# Linux build opens what the Windows module wrote.
#   keyfile_roundtrip.sh LINUX_KEYFILE_TOOL WINE HOST_EXE DLL
# Exits 77 (skipped) when the Linux build has not been made (see
# linux_build.sh).
set -euo pipefail
tool=$1 wine=$2 host=$3 dll=$4
source "$(dirname "$0")/linux_build.sh"
require_linux_tool "$tool"
dir=$(mktemp -d "${TMPDIR:-/tmp}/quor-keyfile-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$tool" make "$dir"
windir="Z:$(printf '%s' "$dir" | tr / '\\')"
"$wine" "$host" "$dll" "$windir\\QUOR.CFG" "$windir"
"$tool" verify "$dir"
