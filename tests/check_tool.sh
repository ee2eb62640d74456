#!/usr/bin/env bash
# The quor tool from outside, as an operator runs it: its refusals (usage
# errors exit 2 with one line after the usage, init refuses what it must not
# make, files are checked before a password is asked, every failure carries
# the system's reason), a round trip through files and standard streams
# (sign, verify, encrypt for two recipients, decrypt, forward), outputs that
# appear whole or not at all (an interrupted command leaves nothing, a
# user's own NAME.part is never touched), a changed document or log record
# exits 1, the file keys of a key directory's own tables are known, a wrong
# file key is no damage, and the demo passes.
# Encrypted files changed anywhere are refused with no output, and files
# of the old layout open with a warning.
# Usage: check_tool.sh QUOR [LOG_TAMPER [LEGACY_ENCRYPT]]   (LOG_TAMPER:
# tests/frame/log_tamper, which changes a log record behind the module's
# back; LEGACY_ENCRYPT: tests/protect/legacy_encrypt, which writes the old
# layout)
set -uo pipefail
quor=$1
tamper=${2:-}
legacy=${3:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
q() { timeout 60 "$quor" "$@"; }
fail() { echo "FAIL: $*"; failed=1; }

# expect RC WORDS -- ARGS...: runs quor ARGS, wants exit status RC and,
# unless WORDS is empty, WORDS somewhere in its output.
expect() {
  local want=$1 words=$2
  shift 3
  local out rc
  out=$(q "$@" 2>&1 </dev/null)
  rc=$?
  if [ "$rc" -ne "$want" ] || { [ -n "$words" ] && [[ "$out" != *"$words"* ]]; }; then
    fail "quor $* -> exit $rc (wanted $want${words:+ and '$words'}): $out"
  fi
}

pw="$dir/pw"
printf 'open sesame\n' >"$pw"
net="$dir/net"
st="$dir/st"
P=(--password-file "$pw")

# ---- refusals and usage: a table of cases
mkfifo "$dir/pipe"
mkdir "$dir/folder"
printf 'a document\n' >"$dir/same"
ln "$dir/same" "$dir/same.link"
cases=(
  "2|not expected|sign --no-such-option x"
  "2|Usage: quor [OPTIONS] COMMAND|"
  "2|quor tbl: a command is required: stat, check, reindex, dump|tbl"
  "2|quor authority: a command is required: certify, withdraw, register|authority"
  "2|quor sign: the following argument was not expected: --no-such-option|sign --no-such-option x"
  "2|unknown command 'no-such-command' ('quor help' lists the commands)|no-such-command"
  "2|unknown command 'encrpyt'; did you mean 'encrypt'?|encrpyt"
  "2|quor tbl: unknown command 'chek'; did you mean 'check'?|tbl chek x"
  "2|did you mean 'certify'?|authority certfy x"
  "0|Usage: quor verify [OPTIONS] document|help verify"
  "0|Usage: quor tbl check|help tbl check"
  "0|Commands:|help"
  "2|unknown command 'sgin'; did you mean 'sign'?|help sgin"
  "2|recipient 'AB000001' is named twice|encrypt x -o y -r AB000001 -r AB000002 -r AB000001"
  "2|the output $dir/same is the input $dir/same: give another output|sign $dir/same -s $dir/same"
  "2|the output $dir/same.link is the input $dir/same|encrypt $dir/same -o $dir/same.link -r AB000001"
  "2|is the input|decrypt $dir/same -o $dir/same"
  "2|is the input|forward $dir/same -o $dir/same -r AB000001"
  "1|cannot open the key directory $dir/none: No such file or directory|certs --dir $dir/none"
  "1|$dir/folder is no key directory: cannot read $dir/folder/QUOR.CFG|certs --dir $dir/folder"
  "2|no key directory|certs"
  "2|exactly 8|init $dir/n1 SHORT ${P[*]}"
  "2|exactly 8|init $dir/n1 AB00000001 ${P[*]}"
  "2|may not have|init $dir/n1 AB/00001 ${P[*]}"
  "2|named twice|init $dir/n1 AB000001 AB000001 ${P[*]}"
  "2|network code|init $dir/n1 AB000001 XY000002 ${P[*]}"
  "2|not expected|sign x --password secret"
  "2|not a regular file|tbl check $dir/pipe"
  "2|not a regular file|tbl stat $dir/folder"
  "2|not a regular file|tbl reindex $dir/pipe"
  "2|standard input holds no table|log -"
  "0|QUOR32 module version|--version"
  "0|--recipient|encrypt --help"
  "0|QUOR_DIR|sign --help"
)
for c in "${cases[@]}"; do
  IFS='|' read -r rc words args <<<"$c"
  # shellcheck disable=SC2086
  expect "$rc" "$words" -- $args
done
[ -e "$dir/n1" ] && [ -n "$(ls -A "$dir/n1")" ] && fail "a refused init left files in $dir/n1"

# A usage error is the command's usage line, a blank line and one line.
out=$(q sign 2>&1)
[ "$out" = $'Usage: quor sign [OPTIONS] document\n\nquor sign: document is required' ] ||
  fail "the usage error of 'quor sign' reads: $out"
# Each command's help names only the options it takes.
for cmd in verify describe mail certs "log show" "log verify"; do
  # shellcheck disable=SC2086
  out=$(q $cmd --help 2>&1)
  [[ "$out" == *"--dir"* ]] || fail "quor $cmd --help names no --dir"
  [[ "$out" == *"--key"* || "$out" == *"assword"* ]] && fail "quor $cmd --help names options it does not take: $out"
done

# Without a terminal or a password source nothing is asked, and nothing made.
out=$(setsid -w timeout 60 "$quor" init "$dir/n2" AB000001 2>&1 </dev/null)
rc=$?
{ [ $rc -eq 1 ] && [[ "$out" == *"--password-file"* ]]; } || fail "init without a password source: exit $rc, $out"
[ -e "$dir/n2" ] && fail "init without a password source left $dir/n2"

# ---- a network and a station
expect 0 "AB000001.KEY" -- init "$net" AB000001 --test-params "${P[@]}"
expect 1 "already holds a key directory" -- init "$net" AB000009 --test-params "${P[@]}"
expect 0 "AB000002.KEY" -- init "$st" AB000002 --station "$net" "${P[@]}"
expect 0 "AB000003.KEY" -- init "$net" AB000003 --add-users "${P[@]}"
expect 2 "several key files" -- sign "$dir/pw" --dir "$net" "${P[@]}"
[ "$(stat -c %a "$net/AB000001.KEY")" = 600 ] || fail "a key file is readable by others"

# ---- sign and verify, through files and standard streams
head -c 100000 /dev/urandom >"$dir/doc"
A=(--dir "$net" --key AB000001 "${P[@]}")
B=(--dir "$st" "${P[@]}")
printf 'mine\n' >"$dir/doc.sig.part"   # the user's own file of that name
expect 0 "signed" -- sign "$dir/doc" "${A[@]}"
[ "$(cat "$dir/doc.sig.part" 2>/dev/null)" = mine ] || fail "sign changed or removed the user's doc.sig.part"
ls "$dir"/doc.sig.*.part >/dev/null 2>&1 && fail "sign left its temporary behind"
expect 0 "good signature by AB000001" -- verify "$dir/doc" --dir "$st"
q sign - --signature - "${A[@]}" <"$dir/doc" >"$dir/doc.sig2" || fail "sign from standard input"
out=$(q verify - --signature "$dir/doc.sig2" --dir "$st" <"$dir/doc" 2>&1) || fail "verify from standard input: $out"
cp "$dir/doc" "$dir/doc.changed"
# The byte is flipped, not overwritten: a random document may hold any value there.
byte=$(od -An -tu1 -j5000 -N1 "$dir/doc" | tr -d ' ')
printf "\\$(printf %03o $((byte ^ 255)))" | dd of="$dir/doc.changed" bs=1 seek=5000 conv=notrunc status=none
expect 1 "BAD signature" -- verify "$dir/doc.changed" --signature "$dir/doc.sig" --dir "$st"
expect 0 "AB000001" -- describe "$dir/doc.sig" --dir "$st"
printf 'wrong\n' >"$dir/badpw"
expect 1 "wrong password (215)" -- sign "$dir/doc" --dir "$net" --key AB000001 --password-file "$dir/badpw"
expect 1 "cannot read the password file $dir/nopw: No such file or directory" -- sign "$dir/doc" --dir "$net" --key AB000001 --password-file "$dir/nopw"

# Files are checked before a password is asked: with no password source and
# no terminal the message is about the file. Every failure names the thing
# and the system's reason.
S=(--dir "$net")
files=(
  "cannot read $dir/missing.txt: No such file or directory|sign $dir/missing.txt"
  "cannot read $dir/folder: Is a directory|sign $dir/folder"
  "cannot read $dir/pipe: not a regular file|encrypt $dir/pipe -o $dir/x -r AB000002"
  "cannot write $dir/none/doc.sig: No such file or directory|sign $dir/doc -s $dir/none/doc.sig"
  "cannot write $dir/folder: Is a directory|decrypt $dir/doc -o $dir/folder"
  "cannot read the key file $net/AB000009.KEY: No such file or directory|sign $dir/doc --key AB000009"
  "cannot read $dir/doc.nosig: No such file or directory|verify $dir/doc -s $dir/doc.nosig"
  "cannot read $dir/none.REQ: No such file or directory|authority certify $dir/none.REQ"
  "$dir/doc: not a 174-byte certificate request (it has $(stat -c %s "$dir/doc") bytes)|authority certify $dir/doc"
  "cannot write into $dir/none: No such file or directory|authority register AB000009 -o $dir/none"
)
for c in "${files[@]}"; do
  IFS='|' read -r words args <<<"$c"
  # shellcheck disable=SC2086
  out=$(setsid -w timeout 60 "$quor" $args "${S[@]}" 2>&1 </dev/null)
  rc=$?
  { [ $rc -eq 1 ] && [[ "$out" == "quor: $words" ]]; } || fail "quor $args: exit $rc, '$out' (wanted 'quor: $words')"
done
out=$(q encrypt "$dir/doc" -o - -r AB000002 "${A[@]}" 2>&1 >/dev/full)
[[ "$out" == *"cannot write standard output: No space left on device"* ]] || fail "a full disk: $out"
if [ "$(id -u)" != 0 ]; then
  mkdir "$dir/locked" && chmod 500 "$dir/locked"
  expect 1 "cannot write $dir/locked/doc.sig: Permission denied" -- sign "$dir/doc" -s "$dir/locked/doc.sig" "${A[@]}"
fi

# Binary output is refused on a terminal unless forced.
if command -v script >/dev/null; then
  for cmd in "encrypt $dir/doc -o - -r AB000002" "sign $dir/doc -s -"; do
    out=$(script -qec "$quor $cmd ${A[*]}" /dev/null </dev/null 2>&1)
    rc=$?
    { [ $rc -eq 2 ] && [[ "$out" == *"refusing to write binary output to a terminal"* ]]; } ||
      fail "quor $cmd to a terminal: exit $rc, $out"
  done
  script -qec "$quor sign $dir/doc -s - --force ${A[*]}" /dev/null </dev/null >/dev/null 2>&1 ||
    fail "--force does not write to a terminal"
  # A signal while the password is asked puts the terminal's echo back: the
  # signal goes once the prompt has turned the echo off.
  cat >"$dir/prompt.sh" <<EOF
"$quor" sign "$dir/doc" --dir "$net" --key AB000001 </dev/null >/dev/null 2>&1 &
p=\$! n=0
until stty -a | grep -q -- '-echo '; do
  n=\$((n + 1)); [ \$n -gt 3000 ] && { echo no-prompt; break; }; sleep 0.01
done
kill -TERM \$p; wait \$p
stty -a | grep -q -- '-echo ' && echo echo-off || echo echo-on
EOF
  out=$(timeout 60 script -qec "sh $dir/prompt.sh" /dev/null </dev/null 2>&1 | tr -d '\r')
  [[ "$out" == *echo-on* ]] || fail "a signal at the password prompt leaves the terminal's echo off: $out"
else
  echo "skipped: binary output and the password prompt on a terminal (no 'script' command)"
fi

# ---- encrypt for two recipients, decrypt at each, forward to a third
# (sizes about the 64 KiB piece, and several pieces)
for size in 0 1 7 8 65535 65536 65537 200000; do
  head -c $size /dev/urandom >"$dir/plain"
  expect 0 "encrypted" -- encrypt "$dir/plain" -o "$dir/enc" -r AB000002 -r AB000003 "${A[@]}"
  expect 0 "from AB000001, signature good" -- decrypt "$dir/enc" -o "$dir/back" "${B[@]}"
  cmp -s "$dir/plain" "$dir/back" || fail "decrypt of $size bytes at the station differs"
  [ "$(stat -c %a "$dir/back")" = 600 ] || fail "decrypted output is not owner-only"
  expect 0 "from AB000001, signature good" -- decrypt "$dir/enc" -o "$dir/back3" --dir "$net" --key AB000003 "${P[@]}"
  cmp -s "$dir/plain" "$dir/back3" || fail "decrypt of $size bytes for the second recipient differs"
  # the data begins past the head (20 bytes, 2 x 8 blocks, the head tag) and a piece's word
  [ $size -ge 8 ] && cmp -s -n 8 "$dir/plain" <(tail -c +$((20 + 16 * 68 + 32 + 4 + 1)) "$dir/enc") && fail "data in the clear"
done
q encrypt - -o - -r AB000002 "${A[@]}" <"$dir/doc" | q decrypt - -o - "${B[@]}" >"$dir/piped" || fail "pipe round trip"
cmp -s "$dir/doc" "$dir/piped" || fail "the round trip through pipes differs"
printf 'mine\n' >"$dir/x.part"
expect 1 "no temporary key opens with AB000001: no loaded key with that name (214)" -- decrypt "$dir/enc" -o "$dir/x" "${A[@]}"
[ -e "$dir/x" ] && fail "a refused decrypt left its output"
ls "$dir"/x.*.part >/dev/null 2>&1 && fail "a refused decrypt left its temporary"
[ "$(cat "$dir/x.part")" = mine ] || fail "decrypt changed or removed the user's x.part"
expect 0 "forwarded" -- forward "$dir/enc" -o "$dir/fwd" -r AB000001 --dir "$net" --key AB000003 "${P[@]}"
expect 0 "from AB000001 (forwarded by AB000003), signature good" -- decrypt "$dir/fwd" -o "$dir/back1" "${A[@]}"
cmp -s "$dir/plain" "$dir/back1" || fail "the forwarded file does not open for the further recipient"

# ---- decrypt --json: one object per result, parsed
json_has() {   # json_has JSON PYTHON-EXPRESSION-OF-o: the object parses and the expression holds
  python3 -c 'import json, sys; o = json.loads(sys.argv[1]); sys.exit(0 if eval(sys.argv[2]) else 1)' "$1" "$2"
}
out=$(q decrypt "$dir/fwd" -o "$dir/back1" --json "${A[@]}" 2>/dev/null)
json_has "$out" 'o["ok"] and o["status"]["code"] == 0 and o["layout"] == 2 and o["authenticated"] and o["sender"] == "AB000001" and o["forwarded_by"] == "AB000003" and o["signature"] == {"code": 0, "word": "signature verifies"} and o["opened"]["code"] == 0' ||
  fail "decrypt --json of a forwarded file: $out"
out=$(q decrypt "$dir/fwd" -o - --json "${A[@]}" 2>&1 >/dev/null)
json_has "$out" 'o["ok"] and o["output"] == "-"' || fail "decrypt --json to standard output: $out"
out=$(q decrypt "$dir/enc" -o "$dir/x" --json "${A[@]}" 2>/dev/null)
json_has "$out" 'not o["ok"] and o["status"] == {"code": 214, "word": "no loaded key with that name"} and o["signature"] is None' ||
  fail "decrypt --json of a refused file: $out"

# ---- a changed file is refused, with no output: a table of changes to the
# 200000-byte file for two recipients (head 20 + 16 x 68 + 32 bytes, then
# pieces of 4 + 65536 + 32 bytes, the last of 4 + 3392 + 32, then the
# 90-byte signature)
enc="$dir/enc"
size=$(stat -c %s "$enc")
headEnd=$((20 + 16 * 68 + 32))
pieceLen=$((4 + 65536 + 32))
flip() {   # flip FILE OFFSET: the byte at OFFSET exclusive-ored with 255
  local b
  b=$(od -An -tu1 -j"$2" -N1 "$1" | tr -d ' ')
  printf "\\$(printf %03o $((b ^ 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
changed="$dir/changed"
while IFS='|' read -r what how arg words; do
  [ -z "$what" ] && continue
  case $how in
    flip) cp "$enc" "$changed"; flip "$changed" "$arg" ;;
    cut) head -c "$arg" "$enc" >"$changed" ;;
    extend) { cat "$enc"; printf 'x'; } >"$changed" ;;
    swap) # pieces 0 and 1 change places
      { head -c $headEnd "$enc"; tail -c +$((headEnd + pieceLen + 1)) "$enc" | head -c $pieceLen
        tail -c +$((headEnd + 1)) "$enc" | head -c $pieceLen; tail -c +$((headEnd + 2 * pieceLen + 1)) "$enc"; } >"$changed" ;;
    drop) # piece 1 left out
      { head -c $((headEnd + pieceLen)) "$enc"; tail -c +$((headEnd + 2 * pieceLen + 1)) "$enc"; } >"$changed" ;;
    resign) # the signature replaced by another user's over the rest of the file
      head -c $((size - 90)) "$enc" >"$dir/body"
      q sign "$dir/body" -s "$dir/body.sig" "${B[@]}" >/dev/null
      cat "$dir/body" "$dir/body.sig" >"$changed" ;;
  esac
  rm -f "$dir/x"
  out=$(q decrypt "$changed" -o "$dir/x" "${B[@]}" 2>&1 </dev/null)
  rc=$?
  { [ $rc -eq 1 ] && [[ "$out" == *"$words"* ]]; } || fail "decrypt of a file with $what: exit $rc (wanted 1 and '$words'), $out"
  [ -e "$dir/x" ] && fail "decrypt of a file with $what left its output"
done <<EOF2
the magic changed|flip|3|not a file made by quor encrypt
the stream count changed|flip|9|damaged head
the recipient count changed|flip|16|damaged head
the first block changed|flip|40|no temporary key opens
the block of stream 5 of the second recipient changed|flip|$((20 + 13 * 68 + 30))|the head was changed
the head tag changed|flip|$((headEnd - 1))|the head was changed
a piece's length word changed|flip|$((headEnd + pieceLen))|piece 1 is damaged
a byte in the middle changed|flip|$((size / 2))|piece 1 was changed
a tag changed|flip|$((headEnd + pieceLen - 1))|piece 0 was changed
the last data byte changed|flip|$((size - 90 - 33))|piece 3 was changed
the signature changed|flip|$((size - 50))|signature does not hold
the last byte changed|flip|$((size - 1))|signature does not hold
the head cut|cut|20|ends inside its head
the first piece cut|cut|$((headEnd + 1000))|ends inside piece 0
the file cut in the middle|cut|$((size / 2))|ends inside piece 1
the last piece cut off|cut|$((headEnd + 3 * pieceLen))|cut short
the signature cut off|cut|$((size - 90))|signature is missing
the last byte cut off|cut|$((size - 1))|signature is missing
a byte added|extend||past its signature
two pieces swapped|swap||piece 0 was changed
a piece dropped|drop||piece 1 was changed
the signature made by another user|resign||signature does not verify (219)
EOF2
# On standard output nothing comes out of a file changed in its first piece.
# A device is written in place, never replaced by a file.
expect 0 "from AB000001, signature good" -- decrypt "$enc" -o /dev/null "${B[@]}"
[ -c /dev/null ] || { mknod -m 666 /dev/null c 1 3 2>/dev/null; fail "decrypt -o /dev/null replaced the device"; }
cp "$enc" "$changed"
flip "$changed" $((headEnd + 100))
bytes=$(q decrypt "$changed" -o - "${B[@]}" 2>/dev/null | wc -c)
[ "$bytes" -eq 0 ] || fail "a file changed in its first piece wrote $bytes bytes to standard output"
head -c 20 "$enc" >"$dir/cut"
expect 1 "ends inside its head" -- decrypt "$dir/cut" -o "$dir/x" "${B[@]}"

# ---- a signal in the middle of encrypt or decrypt leaves nothing behind: the
# input is a FIFO fed part of the data (more than the batches the tool
# reads ahead) and held open, the signal is sent once the command's
# temporary holds bytes, and the exit status is the signal's.
head -c 12000000 /dev/urandom >"$dir/big"
expect 0 "encrypted" -- encrypt "$dir/big" -o "$dir/big.enc" -r AB000002 "${A[@]}"
# Without job control bash starts background commands with SIGINT ignored.
defaults=()
env --default-signal=INT true 2>/dev/null && defaults=(env --default-signal=INT)
interrupt() {   # SIGNAL COMMAND INPUT OUTPUT ARGS...
  local sig=$1 cmd=$2 input=$3 output=$4
  shift 4
  rm -f "$dir/feed" && mkfifo "$dir/feed"
  printf 'mine\n' >"$output.part"
  "${defaults[@]}" "$quor" "$cmd" - -o "$output" "$@" <"$dir/feed" 2>/dev/null &
  local pid=$! tries=0
  exec 7>"$dir/feed"
  head -c 8000000 "$input" >&7
  until [ -n "$(find "$dir" -maxdepth 1 -name "${output##*/}.*.part" -size +0 2>/dev/null)" ]; do
    tries=$((tries + 1))
    [ $tries -gt 3000 ] && { fail "$cmd: no temporary appeared"; break; }
    kill -0 $pid 2>/dev/null || { fail "$cmd: ended before the signal"; break; }
    sleep 0.01
  done
  kill -s "$sig" $pid
  wait $pid
  local rc=$?
  exec 7>&-
  local want=$((128 + $(kill -l "$sig")))
  [ $rc -eq $want ] || fail "$cmd under SIG$sig: exit $rc, wanted $want"
  ls "$output".*.part >/dev/null 2>&1 && fail "$cmd under SIG$sig left its temporary"
  [ -e "$output" ] && fail "$cmd under SIG$sig left $output"
  [ "$(cat "$output.part")" = mine ] || fail "$cmd under SIG$sig touched the user's ${output##*/}.part"
  rm -f "$output.part"
}
for sig in TERM HUP INT; do
  [ $sig = INT ] && [ ${#defaults[@]} -eq 0 ] && { echo "skipped: SIGINT (env has no --default-signal)"; continue; }
  interrupt $sig encrypt "$dir/big" "$dir/sig.enc" -r AB000002 "${A[@]}"
  interrupt $sig decrypt "$dir/big.enc" "$dir/sig.out" "${B[@]}"
done

# ---- a file of the old layout opens, with its warning
if [ -n "$legacy" ]; then
  "$legacy" "$net" "$net/AB000001.KEY" "open sesame" AB000001 AB000002 "$dir/doc" "$dir/old" || fail "legacy_encrypt"
  out=$(q decrypt "$dir/old" -o "$dir/old.out" "${B[@]}" 2>&1)
  rc=$?
  { [ $rc -eq 0 ] && [[ "$out" == *"warning"*"not authenticated"* ]]; } || fail "the old layout: exit $rc, $out"
  cmp -s "$dir/doc" "$dir/old.out" || fail "the old layout decrypts to other bytes"
  out=$(q decrypt "$dir/old" -o "$dir/old.out" --json "${B[@]}" 2>/dev/null)
  json_has "$out" 'o["ok"] and o["layout"] == 1 and not o["authenticated"] and o["sender"] == "AB000001" and o["signature"] is None' ||
    fail "decrypt --json of the old layout: $out"
fi

# ---- renewal through a request and mail; the old file opens with the archived key
expect 0 "AB000002.REQ" -- renew "${B[@]}"
expect 0 "certified" -- authority certify "$st/AB000002.REQ" -o "$dir" --dir "$net" "${P[@]}"
crt=$(ls "$dir"/*.CRT | head -1)
expect 0 "taken in" -- mail "$crt" --dir "$st"
expect 1 "cannot read $dir/00000099.CRT: No such file or directory" -- mail "$dir/00000099.CRT" --dir "$st"
mkdir "$dir/outbox"
expect 0 "certificate of AB000002: $dir/outbox/" -- send-crt --out-dir "$dir/outbox" "${B[@]}"
expect 0 "certificate of AB000002: $dir/outbox/" -- send-crt --to "$dir/outbox" "${B[@]}"
expect 0 "days left" -- keys "${B[@]}"
out=$(q keys --dir "$st" --password-fd 3 3<"$pw" 2>&1) || fail "a password from a descriptor: $out"
expect 0 "opened with an archived key, 16" -- decrypt "$dir/enc" -o "$dir/back" "${B[@]}"
cmp -s "$dir/plain" "$dir/back" || fail "the archived key opens to other bytes"

# ---- fresh networks: each draws its own identifier and parameters, and a
# file encrypted in one opens there (an identifier with bit 31 set never
# would: six networks miss such a draw only once in 64 runs)
printf 'fresh\n' >"$dir/fresh"
for n in 1 2 3 4 5 6; do
  expect 0 "fresh parameters" -- init "$dir/f$n" FR000001 FR000002 --password-file "$dir/fresh"
  F=(--dir "$dir/f$n" --password-file "$dir/fresh")
  expect 0 "encrypted" -- encrypt "$dir/doc" -o "$dir/f$n.enc" -r FR000002 --key FR000001 "${F[@]}"
  expect 0 "signature good" -- decrypt "$dir/f$n.enc" -o "$dir/f$n.out" --key FR000002 "${F[@]}"
done
cmp -s "$dir/f1/QUOR.CFG" "$dir/f2/QUOR.CFG" && fail "two fresh networks have the same configuration"

# ---- the authority registers a user, then withdraws the certificate
mkdir "$dir/reg"
out=$(q authority register AB000004 -o "$dir/reg" --dir "$net" "${P[@]}" 2>&1) || fail "register: $out"
num=$(sed -n 's/.*certificate \([0-9]*\) (.*/\1/p' <<<"$out")
expect 0 "days left" -- keys --dir "$net" --key "$dir/reg/AB000004.KEY" "${P[@]}"
expect 0 "withdrawn" -- authority withdraw "${num:-0}" -o "$dir/reg" --dir "$net" "${P[@]}"
expect 1 "" -- keys --dir "$net" --key "$dir/reg/AB000004.KEY" "${P[@]}"
expect 1 "no certificate" -- authority withdraw 999 --dir "$net" "${P[@]}"

# ---- tables and logs: known file keys, a wrong key is no damage
expect 0 "consistent" -- tbl check "$st/CRT.TBL"
expect 0 "consistent" -- tbl check "$st/SKA.TBL"
expect 0 "consistent now" -- tbl reindex "$st/CRT.TBL" --verify
expect 1 "a wrong file key, not damage" -- tbl check "$st/CRT.TBL" --file-key 0011223344556677
expect 0 "" -- tbl dump "$st/CRT.TBL" --by 1
[ "$(q tbl dump "$st/CRT.TBL" --by 1 | wc -l)" -ge 5 ] || fail "tbl dump lists too few certificates"
expect 0 "every digest holds" -- log verify --dir "$st"
expect 0 "key loaded" -- log show --dir "$st"
log=$(ls "$st"/*\& | head -1)
expect 0 "every digest holds" -- log "$log"
expect 0 "nothing needs doing" -- doctor "$st" "${P[@]}"
expect 0 "" -- certs --dir "$st" --valid
if [ -n "$tamper" ]; then
  "$tamper" "$log" || fail "could not change a log record"
  expect 1 "CHANGED" -- log verify --dir "$st"
  expect 1 "records were changed after they were written" -- doctor "$st" "${P[@]}"
fi
chmod 644 "$net/AB000003.KEY"
touch "$net/CRT.TBL.~0000abcd0001"
expect 1 "chmod 600" -- doctor "$net"
expect 1 "a temporary left" -- doctor "$net"

[ $failed = 0 ] && echo "the tool's commands and refusals behave"
exit $failed
