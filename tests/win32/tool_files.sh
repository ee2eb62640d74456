#!/usr/bin/env bash
# The Windows tool's outputs under wine: a file written whole and replaced
# over an older one (MoveFileExW with replace), a missing input named with
# the system's reason before any password is asked, and a Ctrl-C (SIGINT,
# which wine turns into the console's Ctrl-C event) in the middle of an
# encrypt leaves neither its output nor its temporary, and leaves the
# user's own NAME.part alone. The input is a FIFO fed part of the data and
# held open, and the signal goes once the temporary holds bytes. Also the
# table tools on the station's CRT.TBL.
#   tool_files.sh WINE QUOR.EXE
set -uo pipefail
wine=$1 quor=$2
dir=$(mktemp -d)
trap 'exec 7>&- 2>/dev/null; rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
q() { timeout 120 "$wine" "$quor" "$@" 2>&1 | tr -d '\r'; }

cd "$dir" || exit 1
printf 'open sesame\n' >pw
q init net AB000001 AB000002 --test-params --password-file pw >/dev/null || fail "init"
A=(--dir net --key AB000001 --password-file pw)
head -c 1000 /dev/urandom >doc
for round in 1 2; do
  out=$(q sign doc "${A[@]}")
  [[ "$out" == *"signed doc as AB000001: doc.sig"* ]] || fail "sign, round $round: $out"
done
[[ "$(q verify doc --dir net)" == *"good signature by AB000001"* ]] || fail "the replaced signature does not verify"
ls doc.sig.*.part >/dev/null 2>&1 && fail "sign left its temporary"
out=$(q sign missing.txt --dir net </dev/null)
[[ "$out" == *"quor: cannot read missing.txt: "* ]] || fail "a missing input: $out"

# The table tools: stat from the engine, check by the engine's checker, and
# a reader count left in the lock word reported as in use, not damage.
[[ "$(q tbl stat net/CRT.TBL)" == *"record length 218"* ]] || fail "tbl stat: $(q tbl stat net/CRT.TBL)"
[[ "$(q tbl check net/CRT.TBL)" == *": consistent: "* ]] || fail "tbl check: $(q tbl check net/CRT.TBL)"
mkdir held && cp net/QUOR.CFG net/CRT.TBL held/
printf '\x01' | dd of=held/CRT.TBL bs=1 seek=36 conv=notrunc status=none
out=$(q tbl check held/CRT.TBL)
[[ "$out" == *"in use: lock word 1/0"* && "$out" != *DAMAGED* ]] || fail "tbl check of a table in use: $out"

# Without job control bash starts background commands with SIGINT ignored.
defaults=()
env --default-signal=INT true 2>/dev/null && defaults=(env --default-signal=INT)
if [ ${#defaults[@]} -eq 0 ]; then
  echo "skipped: Ctrl-C (env has no --default-signal)"
  exit $failed
fi
head -c 12000000 /dev/urandom >big
printf 'mine\n' >sig.enc.part
mkfifo feed
"${defaults[@]}" "$wine" "$quor" encrypt - -o sig.enc -r AB000002 "${A[@]}" <feed >/dev/null 2>&1 &
pid=$!
exec 7>feed
# more than the batches the tool reads ahead before it writes
head -c 8000000 big >&7
tries=0
until [ -n "$(find . -maxdepth 1 -name 'sig.enc.*.part' -size +0 2>/dev/null)" ]; do
  tries=$((tries + 1))
  [ $tries -gt 6000 ] && { fail "no temporary appeared"; break; }
  kill -0 $pid 2>/dev/null || { fail "encrypt ended before the signal"; break; }
  sleep 0.01
done
kill -INT $pid
wait $pid
exec 7>&-
# The temporary goes when the process ends; wine may let it end a moment later.
for _ in $(seq 500); do ls sig.enc.*.part >/dev/null 2>&1 || break; sleep 0.01; done
ls sig.enc.*.part >/dev/null 2>&1 && fail "Ctrl-C left the temporary"
[ -e sig.enc ] && fail "Ctrl-C left sig.enc"
[ "$(cat sig.enc.part)" = mine ] || fail "Ctrl-C touched the user's sig.enc.part"

[ $failed = 0 ] && echo "the Windows tool writes whole files and leaves nothing on Ctrl-C"
exit $failed
