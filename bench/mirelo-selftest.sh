#!/bin/sh
# The room helper's self-test, process start to exit: the median wall time of `runs` runs and
# the median of the barge-in gate each run measured itself ("measuredCPUGateMs"). Prints them;
# never judges them.
#   bench/mirelo-selftest.sh [path/to/tolvekos] [runs]
set -eu
program=${1:-build-release/app/tolvekos}
runs=${2:-20}
helper="$(dirname "$program")/Mirelo"
[ -x "$helper" ] || { echo "no helper at $helper (build it first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
: >"$work/times"
: >"$work/gates"
i=0
while [ $i -lt "$runs" ]; do
  start=$(date +%s%N)
  # No sound server, display or bus: the run needs none.
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS PULSE_SERVER="unix:$work/no-server" "$helper" self-test >"$work/out"
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 )) >>"$work/times"
  sed -n 's/.*"measuredCPUGateMs":\([0-9.eE+-]*\).*/\1/p' "$work/out" >>"$work/gates"
  i=$((i + 1))
done

# The middle value (the lower of the two middle ones for an even count), scaled.
median() { sort -g "$1" | awk -v scale="$2" -v digits="$3" '{a[NR] = $1} END {printf "%.*f", digits, a[int((NR + 1) / 2)] / scale}'; }
echo "room helper self-test: $helper, $runs runs"
printf '%-28s %s\n' "median wall time (ms)" "$(median "$work/times" 1000 1)"
printf '%-28s %s\n' "median measuredCPUGateMs" "$(median "$work/gates" 1 4)"
