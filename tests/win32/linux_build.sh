# Sourced by the round-trip scripts, which need a program of the Linux
# build. When it is missing the test is skipped (exit status 77) with the
# reason printed; when QUOR_REQUIRE_LINUX_BUILD is 1 (the full test command,
# which has just made the Linux build) it fails instead.
require_linux_tool() {
  local tool=$1
  [ -x "$tool" ] && return 0
  if [ "${QUOR_REQUIRE_LINUX_BUILD:-0}" = 1 ]; then
    echo "FAIL: $tool is missing, though the linux32 build should have made it"
    exit 1
  fi
  echo "skipped: build the linux32 preset first ($tool is missing)"
  exit 77
}
