#!/usr/bin/env bash
# The quor tool on a station it may only read (a read-only mount, and
# files without write bits), where the reading commands work and write
# nothing; the same commands on a writable station, where nothing but the
# operations log changes; a host's own table made without a file key; a
# missing table; doctor's key directory, password order and suggestions
# pasted back into sh; and every --json output parsed by python3.
# Usage: check_tool_station.sh QUOR HOST_TABLE LOG_TAMPER
set -uo pipefail
quor=$1
host_table=$2
tamper=$3
dir=$(mktemp -d)
cleanup() {
  chmod -R u+w "$dir" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
failed=0
q() { timeout 60 "$quor" "$@"; }
fail() { echo "FAIL: $*"; failed=1; }

# check RC WORDS OUT: the exit status is RC and, unless WORDS is empty, OUT
# holds WORDS; OUT never calls a file damaged or changed.
check() {
  local want=$1 words=$2 rc=$3 out=$4 what=$5
  if [ "$rc" -ne "$want" ] || { [ -n "$words" ] && [[ "$out" != *"$words"* ]]; }; then
    fail "quor $what -> exit $rc (wanted $want${words:+ and '$words'}): $out"
  fi
  [[ "$out" == *DAMAGED* || "$out" == *"was changed"* || "$out" == *CHANGED* ]] && fail "quor $what: $out"
}
expect() {
  local want=$1 words=$2
  shift 3
  local out rc
  out=$(q "$@" 2>&1 </dev/null)
  rc=$?
  check "$want" "$words" "$rc" "$out" "$*"
}

# json RC EXPR -- ARGS: quor ARGS exits RC and every line of its standard
# output is one JSON object; EXPR (python, over the list `objs`) holds.
json() {
  local want=$1 expr=$2
  shift 3
  local out rc
  out=$(q "$@" 2>/dev/null </dev/null)
  rc=$?
  [ "$rc" -eq "$want" ] || fail "quor $* -> exit $rc (wanted $want): $out"
  python3 -c '
import json, sys
objs = [json.loads(line) for line in sys.stdin.read().splitlines()]
sys.exit(0 if objs and all(isinstance(o, dict) for o in objs) and ('"$expr"') else 1)
' <<<"$out" || fail "quor $*: the JSON does not hold $expr: $out"
}

# A directory's names, sizes, modes and change times.
listing() { find "$1" -printf '%P %s %m %T@\n' | sort; }

pw="$dir/pw"
printf 'open sesame\n' >"$pw"
net="$dir/net"
st="$dir/st"
P=(--password-file "$pw")
q init "$net" AB000001 AB000003 --test-params "${P[@]}" >/dev/null || fail "init of the network"
q init "$st" AB000002 --station "$net" "${P[@]}" >/dev/null || fail "init of the station"
head -c 5000 /dev/urandom >"$dir/doc"
cp "$dir/doc" "$dir/doc.changed"
printf 'x' | dd of="$dir/doc.changed" bs=1 seek=100 conv=notrunc status=none
cmp -s "$dir/doc" "$dir/doc.changed" && printf 'y' | dd of="$dir/doc.changed" bs=1 seek=100 conv=notrunc status=none
q sign "$dir/doc" --dir "$net" --key AB000001 "${P[@]}" >/dev/null || fail "sign"
q verify "$dir/doc" --dir "$st" >/dev/null || fail "verify at the station"   # the day's log

# ---- the reading commands, as a table: RC|WORDS|ARGS with @D for the key
# directory (replaced at run time)
reading=(
  "0|good signature by AB000001|verify $dir/doc --dir @D"
  "1|BAD signature|verify $dir/doc.changed --signature $dir/doc.sig --dir @D"
  "0|AB000001|describe $dir/doc.sig --dir @D"
  "0|AB000002|certs --dir @D"
  "0|days left|keys --dir @D ${P[*]}"
  "0|every digest holds|log show --dir @D"
  "0|every digest holds|log verify --dir @D"
  "0|record length 218|tbl stat @D/CRT.TBL"
  "0|consistent|tbl check @D/CRT.TBL"
  "0|consistent|tbl check @D/SKA.TBL"
  "0||tbl dump @D/CRT.TBL"
  "0|nothing needs doing|doctor --dir @D ${P[*]}"
)
run_reading() {   # run_reading RUNNER DIR LABEL: every case through RUNNER
  local runner=$1 r=$2 label=$3 c rc words args out
  for c in "${reading[@]}"; do
    IFS='|' read -r rc words args <<<"$c"
    args=${args//@D/$r}
    # shellcheck disable=SC2086
    out=$($runner $args 2>&1 </dev/null)
    check "$rc" "$words" $? "$out" "$args ($label)"
  done
  out=$($runner tbl check "$r/NO.TBL" 2>&1)
  check 1 "No such file or directory" $? "$out" "tbl check of a missing table ($label)"
}

# ---- read-only: a read-only bind mount in a mount namespace of its own
# (root), files without write bits (any other user), and the same as the
# user nobody (root again). Whichever this machine allows; at least one.
ro="$dir/ro"
mkdir "$ro"
chmod 755 "$dir"
before=$(listing "$st")
methods=0
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  # ro_mount SRC ARGS: quor ARGS with SRC seen read-only as $ro
  ro_mount() {
    local src=$1
    shift
    unshare -m sh -c 'mount --bind -o ro "$1" "$2" || exit 99; shift 2; exec timeout 60 "$@"' sh "$src" "$ro" "$quor" "$@"
  }
  if [ "$(ro_mount "$st" --version >/dev/null 2>&1; echo $?)" = 0 ]; then
    ro_station=ro_mount
    run_reading "ro_mount $st" "$ro" "read-only mount"
    # A command that changes the station fails there with the file and the
    # system's reason, whichever command it is.
    head -c 174 /dev/zero >"$dir/fake.REQ"
    changing=(
      "$st|sign $dir/doc -s $dir/ro.sig --dir $ro ${P[*]}"
      "$st|encrypt $dir/doc -o $dir/ro.q32 -r AB000001 --dir $ro ${P[*]}"
      "$st|mail $dir/doc.sig --dir $ro"
      "$st|passwd --dir $ro ${P[*]}"
      "$net|authority certify $dir/fake.REQ -o $dir --dir $ro ${P[*]}"
    )
    for c in "${changing[@]}"; do
      IFS='|' read -r src args <<<"$c"
      # shellcheck disable=SC2086
      out=$(ro_mount "$src" $args 2>&1 </dev/null)
      check 1 "cannot open $ro/CRT.TBL: Read-only file system" $? "$out" "$args (read-only mount)"
    done
    methods=$((methods + 1))
  fi
fi
bits="$dir/bits"
cp -a "$st" "$bits"
chmod a+r "$dir/doc" "$dir/doc.changed" "$dir/doc.sig" "$pw"
ro_station=${ro_station:-}
if [ "$(id -u)" -ne 0 ]; then
  chmod -R a-w "$bits"
  run_reading q "$bits" "no write bits"
  methods=$((methods + 1))
elif setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
  chown -R nobody "$bits"
  chmod -R a-w "$bits"
  as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups timeout 60 "$quor" "$@"; }
  run_reading as_nobody "$bits" "no write bits, as nobody"
  bits_before=$(listing "$bits")
  # A table it may not read is named so, not called damaged.
  chmod 000 "$bits/SKA.TBL"
  out=$(as_nobody tbl check "$bits/SKA.TBL" 2>&1)
  check 1 "cannot open $bits/SKA.TBL: Permission denied" $? "$out" "tbl check of an unreadable table"
  out=$(as_nobody doctor --dir "$bits" 2>&1 </dev/null)
  check 1 "cannot open it: Permission denied" $? "$out" "doctor with an unreadable table"
  chmod 400 "$bits/SKA.TBL"
  [ "$bits_before" = "$(listing "$bits")" ] || fail "a read-only command wrote in $bits"
  methods=$((methods + 1))
fi
[ "$(listing "$st")" = "$before" ] || fail "a read-only command wrote in the station: $(diff <(echo "$before") <(listing "$st"))"
[ $methods -gt 0 ] || echo "NOTE: no way to make a read-only directory here (no mount namespace, no other user): read-only cases skipped"

# A key load that would bring the key file up to date (a renewed key whose
# certificate came by mail) leaves it as it was on a read-only mount and
# says so; on the writable directory it updates the file.
if [ -n "$ro_station" ]; then
  ren="$dir/renewed"
  cp -a "$st" "$ren"
  q renew --dir "$ren" "${P[@]}" >/dev/null || fail "renew"
  mkdir "$dir/outbox"
  q authority certify "$ren/AB000002.REQ" -o "$dir/outbox" --dir "$net" "${P[@]}" >/dev/null || fail "certify"
  q mail "$dir"/outbox/*.CRT --dir "$ren" >/dev/null || fail "mail"
  cp "$ren/AB000002.KEY" "$dir/key.before"
  out=$(ro_mount "$ren" keys --dir "$ro" "${P[@]}" --json 2>/dev/null)
  python3 -c 'import json, sys; o = json.loads(sys.stdin.read()); sys.exit(0 if o["out_of_date"] and not o["updated"] and not o["logged"] else 1)' <<<"$out" ||
    fail "keys on a read-only station with a key file to update: $out"
  out=$(ro_mount "$ren" doctor --dir "$ro" "${P[@]}" 2>&1 </dev/null)
  check 0 "AB000002.KEY: out of date" $? "$out" "doctor on a read-only station with a key file to update"
  cmp -s "$ren/AB000002.KEY" "$dir/key.before" || fail "a read-only key load rewrote the key file"
  expect 0 "the load brought the key file up to date" -- keys --dir "$ren" "${P[@]}"
  cmp -s "$ren/AB000002.KEY" "$dir/key.before" && fail "the writable key load left the key file as it was"
fi

# ---- on a writable station the same commands change nothing but the log:
# those that only read leave every name, size and time; verify, keys and
# doctor (the module logs them) leave every other file's bytes.
saved=("${reading[@]}")
reading=("${saved[2]}" "${saved[3]}" "${saved[5]}" "${saved[6]}" "${saved[7]}" "${saved[8]}" "${saved[9]}" "${saved[10]}")
before=$(listing "$st")
run_reading q "$st" "writable"
[ "$(listing "$st")" = "$before" ] || fail "a reading command wrote in a writable station: $(diff <(echo "$before") <(listing "$st"))"
cp -a "$st" "$dir/st.copy"
reading=("${saved[0]}" "${saved[1]}" "${saved[4]}" "${saved[11]}")
run_reading q "$st" "writable, logged"
for f in QUOR.CFG CRT.TBL SKA.TBL AB000002.KEY; do
  cmp -s "$st/$f" "$dir/st.copy/$f" || fail "a logged check changed $f"
done
# The one file a key load may add: the module's empty lock file beside the
# key file, made once and kept (it guards the key file's replace).
[ ! -e "$st/AB000002.KEY.LCK" ] || [ ! -s "$st/AB000002.KEY.LCK" ] || fail "the key file's lock file holds bytes"
[ "$(ls "$st" | grep -v '^AB000002.KEY.LCK$')" = "$(ls "$dir/st.copy")" ] || fail "a logged check made or removed a file: $(ls "$st")"
reading=("${saved[@]}")

# A table another program holds exclusively is "in use", not damaged: the
# holder takes the write lock of the POSIX layer's sharing byte (2^40, see
# platform/posix/files.cpp) as an exclusive open does, and says when.
coproc holder {
  python3 -c '
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hh4xqqi4x", fcntl.F_WRLCK, 0, 1 << 40, 1, 0))
print("held", flush=True)
sys.stdin.read()
' "$st/SKA.TBL"
}
read -r word <&"${holder[0]}"
if [ "$word" = held ]; then
  expect 1 "cannot open $st/SKA.TBL: in use by another process" -- tbl check "$st/SKA.TBL"
  expect 1 "SKA.TBL: cannot open it: in use by another process" -- doctor --dir "$st"
else
  fail "could not hold $st/SKA.TBL"
fi
exec {holder[1]}>&-
wait "$holder_PID"

# ---- a host's own tables: without a file key (found without --file-key,
# or given as none), and with one
"$host_table" "$dir/HOST.TBL" || fail "host_table"
"$host_table" "$dir/KEYED.TBL" 0102030405060708 || fail "host_table with a key"
cases=(
  "0|record length 16|tbl stat $dir/HOST.TBL"
  "0|consistent: 5 records|tbl check $dir/HOST.TBL"
  "0|consistent: 5 records|tbl check $dir/HOST.TBL --file-key none"
  "1|wrong file key|tbl check $dir/HOST.TBL --file-key 0102030405060708"
  "1|wrong file key|tbl check $dir/KEYED.TBL"
  "0|consistent: 5 records|tbl check $dir/KEYED.TBL --file-key 0102030405060708"
  "1|No such file or directory|tbl stat $dir/missing.TBL"
  "1|No such file or directory|tbl dump $dir/missing.TBL"
  "1|not a table file|tbl check $pw"
  "2|16 hex digits|tbl check $dir/HOST.TBL --file-key 12"
)
for c in "${cases[@]}"; do
  IFS='|' read -r rc words args <<<"$c"
  # shellcheck disable=SC2086
  expect "$rc" "$words" -- $args
done
[ "$(q tbl dump "$dir/HOST.TBL" --by 1 | wc -l)" = 5 ] || fail "tbl dump of a table without a file key"

# ---- a lock word that is not zero is "in use", not damage: a reader count
# left behind (the walk still judges the structure), a writer's flag (the
# read waits for it, then says so); beside them real damage, a record
# count one too high
poke() { printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
for t in READERS WRITER BROKEN; do cp "$dir/HOST.TBL" "$dir/$t.TBL"; done
poke "$dir/READERS.TBL" 36 '\x02'
poke "$dir/WRITER.TBL" 38 '\x01'
poke "$dir/BROKEN.TBL" 40 '\x06'
expect 0 "in use: lock word 2/0" -- tbl check "$dir/READERS.TBL"
expect 1 "in use: another program is changing it" -- tbl check "$dir/WRITER.TBL"
out=$(q tbl check "$dir/BROKEN.TBL" 2>&1)
[[ $? = 1 && "$out" == *"DAMAGED: key 0 holds 5 entries for 6 records"* && "$out" != *"in use"* ]] ||
  fail "tbl check of a damaged table: $out"
# a table cut inside a page: stat names the refusal and the command that
# names the damage
head -c 10000 "$dir/HOST.TBL" >"$dir/CUT.TBL"
expect 1 "quor tbl check $dir/CUT.TBL names the damage" -- tbl stat "$dir/CUT.TBL"
cp "$st/SKA.TBL" "$dir/SKA.saved"
poke "$st/SKA.TBL" 36 '\x01'
expect 0 "SKA.TBL: structure consistent, in use (lock word 1/0)" -- doctor --dir "$st" "${P[@]}"
cp "$dir/SKA.saved" "$st/SKA.TBL"
# A station whose certificate table was cut: a command that opens the
# station names the damage and its repair, not another program.
cp -a "$st" "$dir/cut"
head -c 5000 "$st/CRT.TBL" >"$dir/cut/CRT.TBL"
expect 1 "cannot open $dir/cut/CRT.TBL: damaged (file size 5000 is not a whole number of pages): run quor tbl reindex" -- keys --dir "$dir/cut"
rm -rf "$dir/cut"

# ---- tbl stat reads what the engine's open reads, not the whole table: a
# (sparse) table of 1 GiB under a 200 MB address space (not under the
# address sanitizer, whose shadow memory needs more)
cp "$dir/HOST.TBL" "$dir/BIG.TBL"
python3 -c '
import struct, sys
n = (1 << 30) // 4096 - 1
with open(sys.argv[1], "r+b") as f:
    f.seek(48)
    f.write(struct.pack("<I", n))
    f.truncate((n + 1) * 4096)
' "$dir/BIG.TBL"
if ldd "$quor" 2>/dev/null | grep -q libasan; then
  out=$(q tbl stat "$dir/BIG.TBL" 2>&1)
else
  out=$( (ulimit -v 200000 && q tbl stat "$dir/BIG.TBL") 2>&1)
fi
check 0 "262143 pages after the header" $? "$out" "tbl stat of a table of 1 GiB"
rm -f "$dir/BIG.TBL"

# ---- doctor: --dir, QUOR_DIR or the old argument; passwords by key name
expect 0 "nothing needs doing" -- doctor --dir "$st"
out=$(QUOR_DIR="$st" q doctor 2>&1 </dev/null) || fail "doctor with QUOR_DIR: $out"
expect 2 "two key directories" -- doctor "$st" --dir "$net"
printf 'second one\n' >"$dir/pw3"
printf 'open sesame\nsecond one\n' >"$dir/pw13"
printf 'second one\nopen sesame\n' >"$dir/pw31"
q passwd --dir "$net" --key AB000003 --password-file "$dir/pw13" >/dev/null || fail "passwd of AB000003"
expect 0 "AB000003.KEY: loads" -- doctor --dir "$net" --password-file "$dir/pw13"
out=$(q doctor --dir "$net" --password-file "$dir/pw31" 2>&1)
[[ "$out" == *"AB000001.KEY: does not load: wrong password"* && "$out" == *"AB000003.KEY: does not load"* ]] ||
  fail "doctor took the passwords in another order than by key name: $out"

# At a terminal doctor asks, naming each key, in the same order.
out=$(timeout 60 python3 -c '
import os, pty, re, sys
quor, d = sys.argv[1], sys.argv[2]
passwords = {"AB000001": "open sesame", "AB000003": "second one"}
pid, fd = pty.fork()
if pid == 0:
    os.execv(quor, [quor, "doctor", "--dir", d])
asked, buf = [], b""
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    buf += chunk
    m = re.search(rb"password of (\w{8}) \(", buf)
    if m:
        asked.append(m.group(1).decode())
        buf = buf[m.end():]
        os.write(fd, (passwords[asked[-1]] + "\n").encode())
_, status = os.waitpid(pid, 0)
print("asked:", " ".join(asked))
print(buf.decode(errors="replace"))
sys.exit(os.WEXITSTATUS(status))
' "$quor" "$net" 2>&1)
[[ "$out" == *"asked: AB000001 AB000003"* && "$out" == *"AB000003.KEY: loads"* && "$out" == *"nothing needs doing"* ]] ||
  fail "doctor at a terminal: $out"

# What doctor suggests pastes back into sh: a folder named with ' and &.
odd="$dir/it's & co"
cp -a "$st" "$odd"
log=$(ls "$odd"/*\& | head -1)
"$tamper" "$log" || fail "could not change a log record"
chmod 644 "$odd/AB000002.KEY"
out=$(q doctor --dir "$odd" --json 2>/dev/null </dev/null)
mapfile -t suggested < <(python3 -c '
import json, re, sys
for f in json.loads(sys.stdin.read())["findings"]:
    m = re.search(r"\((quor log show .*)\)$|: (chmod 600 .*)$", f["what"])
    if m: print(m.group(1) or m.group(2))
' <<<"$out")
[ ${#suggested[@]} = 2 ] || fail "doctor suggested ${#suggested[@]} commands: $out"
for s in "${suggested[@]}"; do
  # shellcheck disable=SC2016
  out=$(QUOR="$quor" sh -c 'quor() { "$QUOR" "$@"; }; '"$s" 2>&1)
  case "$s" in
    quor*) [[ "$out" == *"CHANGED"* ]] || fail "the suggested '$s' did not show the changed record: $out" ;;
    chmod*) [ "$(stat -c %a "$odd/AB000002.KEY")" = 600 ] || fail "the suggested '$s' did not work: $out" ;;
  esac
done

# ---- --json: one object per result on standard output, statuses as
# number and word, exit statuses as without it
S='o["status"]["code"] == 0 and isinstance(o["status"]["word"], str)'
json 0 "len(objs) == 1 and all(o['good'] and o['signer'] == 'AB000001' and o['logged'] and $S for o in objs)" -- \
  verify "$dir/doc" --dir "$st" --json
json 1 "len(objs) == 1 and not objs[0]['good'] and objs[0]['status']['code'] >= 200 and objs[0]['signer'] is None" -- \
  verify "$dir/doc.changed" --signature "$dir/doc.sig" --dir "$st" --json
json 0 "len(objs) == 1 and objs[0]['loaded']['name'] == 'AB000002' and objs[0]['days_left'] > 300 and objs[0]['slots'][0]['in_use'] and objs[0]['slots'][1] is None" -- \
  keys --dir "$st" "${P[@]}" --json
json 0 "len(objs) >= 5 and {'AB000001', 'AB000002'} <= {o['name'] for o in objs} and all(isinstance(o['number'], int) and o['valid_from'][4] == '-' for o in objs)" -- \
  certs --dir "$st" --json
json 0 "all(o['read'] and o['changed'] == 0 and o['count'] == len(o['records']) and o['records'][0]['event']['code'] == 7 and o['records'][0]['digest_holds'] for o in objs)" -- \
  log show --dir "$st" --json
json 1 "any(o['changed'] == 1 and not any(r['digest_holds'] for r in o['records']) for o in objs)" -- \
  log verify "$log" --json
json 0 "len(objs) == 1 and objs[0]['actions'] == 0 and not objs[0]['read_only'] and all(f['level'] in ('ok', 'note') for f in objs[0]['findings'])" -- \
  doctor --dir "$st" --json
chmod 644 "$odd/AB000002.KEY"
json 1 "objs[0]['actions'] == 2 and sum(f['level'] == 'action' for f in objs[0]['findings']) == 2" -- \
  doctor --dir "$odd" --json
out=$(q verify "$dir/doc" --dir "$st" 2>&1)
[[ "$out" == *"good signature by AB000001"* && "$out" != *"{"* ]] || fail "verify without --json: $out"

[ $failed = 0 ] && echo "read-only stations, host tables, doctor and --json behave"
exit $failed
