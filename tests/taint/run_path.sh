#!/usr/bin/env bash
# One path of the taint test under memcheck. memcheck's reports go to a log
# in the build folder; when the path fails, the first few of them follow
# the program's own line (the path, its count) in the output.
#   run_path.sh VALGRIND SUPPRESSIONS PROGRAM PATH FORM LOG
# FORM is empty (the rounds' form the processor picks) or "portable".
set -u
valgrind=$1 suppressions=$2 program=$3 path=$4 form=$5 log=$6
"$valgrind" --tool=memcheck -q --error-limit=no --leak-check=no --suppressions="$suppressions" \
  --log-file="$log" "$program" "$path" ${form:+"$form"}
status=$?
if [ "$status" -ne 0 ] && [ -s "$log" ]; then
  echo "memcheck's first reports (every one in $log):"
  awk '/^==[0-9]+== *$/ { if (++blocks == 3) exit } { print }' "$log"
fi
exit "$status"
