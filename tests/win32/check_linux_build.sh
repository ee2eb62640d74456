#!/usr/bin/env bash
# Every round-trip script, given a Linux program that is not there: skipped
# (77) with the reason printed, and failed (1) with
# QUOR_REQUIRE_LINUX_BUILD=1; never run, never passed.
#   check_linux_build.sh TESTS_WIN32_DIR
set -uo pipefail
here=$1
passed=0 failed=0
result() {
  if [ "$1" = "$2" ] && grep -q "$3" <<<"$4"; then
    echo "ok   $5"; passed=$((passed + 1))
  else
    echo "FAIL $5 (exit $2: $4)"; failed=$((failed + 1))
  fi
}
for script in "$here"/*_roundtrip.sh; do
  name=$(basename "$script")
  out=$(env -u QUOR_REQUIRE_LINUX_BUILD bash "$script" /nonexistent/tool false host.exe dll road 2>&1)
  result 77 $? "^skipped: .*/nonexistent/tool is missing" "$out" "$name skips with its reason"
  out=$(QUOR_REQUIRE_LINUX_BUILD=1 bash "$script" /nonexistent/tool false host.exe dll road 2>&1)
  result 1 $? "^FAIL: .*/nonexistent/tool is missing" "$out" "$name fails where the Linux build is required"
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
