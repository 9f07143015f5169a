#!/bin/sh
# Every entry point is exported under both names, and nothing else is.
lib="$1"
want="CheckTID VB_CheckTID VEL_KApproval VB_VEL_KApproval
VEL_Approval_Beroltas VB_VEL_Approval_Beroltas VEL_Approval_Corvinta VB_VEL_Approval_Corvinta
VEL_Approval_Mirelo VB_VEL_Approval_Mirelo VEL_Approval_Sunvale VB_VEL_Approval_Sunvale"
have="$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort)"
status=0
for name in $want; do
  echo "$have" | grep -qx "$name" || { echo "missing export: $name"; status=1; }
done
extra="$(echo "$have" | grep -vx "$(echo $want | tr ' ' '\n')" || true)"
if [ -n "$extra" ]; then
  echo "unexpected exports:"; echo "$extra"; status=1
fi
[ $status -eq 0 ] && echo "all $(echo $want | wc -w) exports present"
exit $status
