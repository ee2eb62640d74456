#!/usr/bin/env bash
# A key directory crosses between the two builds: the Linux build writes it,
# QUOR32.DLL under wine opens it, writes its log, enumerates and closes, and
# the Linux build reads the log back and checks every record's digest.
#   keydir_roundtrip.sh LINUX_KEYDIR_TOOL WINE HOST_EXE DLL
# Exits 77 (skipped) when the Linux build has not been made (see
# linux_build.sh).
set -euo pipefail
tool=$1 wine=$2 host=$3 dll=$4
source "$(dirname "$0")/linux_build.sh"
require_linux_tool "$tool"
dir=$(mktemp -d "${TMPDIR:-/tmp}/quor-keydir-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$tool" make "$dir"
windir="Z:$(printf '%s' "$dir" | tr / '\\')"
"$wine" "$host" "$dll" "$windir\\QUOR.CFG" "$windir"
"$tool" verify "$dir" 3
