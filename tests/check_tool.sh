#!/usr/bin/env bash
# The quor tool's refusals: a table name that is no regular file (a named
# pipe, a folder) is refused at once with exit status 2 and a message,
# instead of a read that waits for ever.
set -uo pipefail
quor=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/pipe"
mkdir "$dir/folder"
failed=0
for target in pipe folder; do
  for sub in stat check reindex; do
    out=$(timeout 10 "$quor" tbl "$sub" "$dir/$target" 2>&1)
    rc=$?
    if [ $rc -ne 2 ] || [[ "$out" != *"not a regular file"* ]]; then
      echo "quor tbl $sub on a $target: exit $rc, '$out'"; failed=1
    fi
  done
done
[ $failed = 0 ] && echo "the tool refuses what is no regular file"
exit $failed
