#!/usr/bin/env bash
# quor.exe holds one engine, the one in QUOR32.DLL: the engine's code is not
# linked into the tool, and every export the authority side calls for the
# station's tables, the work buffer and the configuration is imported from
# the DLL.
#   one_engine.sh NM QUOR_EXE
set -uo pipefail
nm=$1 exe=$2
symbols=$("$nm" -C "$exe") || { echo "FAIL cannot read $exe"; exit 1; }
failed=0
engine=$(grep -E " [TtDdBb] quor::tbl::Tbl(Start|Open|Create|Insert|Update|Cache|PageGet|SetBuffer)\(" <<<"$symbols")
if [ -n "$engine" ]; then
  echo "FAIL the engine is linked into the tool:"
  echo "$engine"
  failed=1
else
  echo "ok   no engine code in the tool"
fi
for name in tblCheck tblSetBuf tblStart tblStop tblCreate tblOpen tblClose tblGetEq tblGetLst tblInsert \
            tblUpdate QuorSaveCfg; do
  if grep -qE " I _+imp__${name}@[0-9]+$" <<<"$symbols"; then
    echo "ok   $name from QUOR32.DLL"
  else
    echo "FAIL $name is not imported from QUOR32.DLL"
    failed=1
  fi
done
exit $failed
