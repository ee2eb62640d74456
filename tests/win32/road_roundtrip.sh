#!/usr/bin/env bash
# The whole road through QUOR32.DLL under wine, with the Linux build as the
# network's authority and as the checker of what the Windows module left
# (road_tool runs the host between its own steps).
#   road_roundtrip.sh LINUX_ROAD_TOOL WINE HOST_EXE DLL road|share
# Exits 77 (skipped) when the Linux build has not been made (see
# linux_build.sh).
set -euo pipefail
tool=$1 wine=$2 host=$3 dll=$4 mode=$5
source "$(dirname "$0")/linux_build.sh"
require_linux_tool "$tool"
dir=$(mktemp -d "${TMPDIR:-/tmp}/quor-$mode-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$tool" "$mode" "$dir" "$wine" "$host" "$dll"
