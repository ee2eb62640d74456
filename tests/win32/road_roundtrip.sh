#!/usr/bin/env bash
# The whole road through QUOR32.DLL under wine, with the Linux build as the
# network's authority and as the checker of what the Windows module left
# (road_tool runs the host between its own steps).
#   road_roundtrip.sh LINUX_ROAD_TOOL WINE HOST_EXE DLL road|share
# Exits 77 (skipped) when the Linux build has not been made.
set -euo pipefail
tool=$1 wine=$2 host=$3 dll=$4 mode=$5
if [ ! -x "$tool" ]; then
  echo "skipped: build the linux32 preset first ($tool is missing)"
  exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/quor-$mode-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$tool" "$mode" "$dir" "$wine" "$host" "$dll"
