#!/usr/bin/env bash
# Time from process start to the first reply of plugin:app|version on the headless page, over
# 20 starts, beside /bin/true and python3 -c pass started the same way in the same run.
# Prints numbers; never judges them.
#   bench/headless-start.sh [path/to/tolvekos] [runs]
set -euo pipefail
program=${1:-build-release/app/tolvekos}
runs=${2:-20}
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 1; }

# Debian's own interpreter: a python3 earlier on PATH may be a wrapper script (pyenv).
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
request='{"id":1,"cmd":"plugin:app|version"}'

# Milliseconds from the start of "$@" to the first line of its output that begins with `prefix`
# (for the baselines, which print nothing: to their exit).
first_reply_ms() {
  local prefix=$1; shift
  local start end line
  start=$EPOCHREALTIME
  if [ -n "$prefix" ]; then
    end=$( { printf '%s\n' "$request"; } | "$@" 2>/dev/null | {
      while IFS= read -r line; do
        if [[ $line == "$prefix"* ]]; then echo "$EPOCHREALTIME"; break; fi
      done
      cat >/dev/null
    } )
  else
    "$@" </dev/null >/dev/null 2>&1
    end=$EPOCHREALTIME
  fi
  local us=$(( ${end/./} - ${start/./} ))
  printf '%d.%03d\n' $((us / 1000)) $((us % 1000))
}

# Median, smallest and largest of the numbers on standard input.
summary() {
  sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%8.1f %8.1f %8.1f\n", m, v[1], v[NR] }'
}

# measure NAME PREFIX HOME-KIND COMMAND...: one line of the table. HOME-KIND "fresh" gives every
# start an empty home; "kept" one home for all, used twice before, as a user's later starts find it.
measure() {
  local name=$1 prefix=$2 kind=$3; shift 3
  local i home
  rm -rf "$work"/home*
  for ((i = -1; i <= runs; i++)); do
    home="$work/home"
    [ "$kind" = fresh ] && home="$work/home$i"
    mkdir -p "$home"
    ms=$(HOME="$home" DISPLAY= WAYLAND_DISPLAY= first_reply_ms "$prefix" "$@")
    [ "$i" -ge 1 ] && echo "$ms"  # the first two runs only warm the caches
  done | summary | { read -r median low high; printf '%-24s %8s %8s %8s\n' "$name" "$median" "$low" "$high"; }
}

echo "headless start to the first reply, median of $runs starts each (two warm-up starts first)"
printf '%-24s %8s %8s %8s\n' "" "median" "min" "max"
printf '%-24s %8s %8s %8s\n' "" "(ms)" "(ms)" "(ms)"
measure "/bin/true" "" fresh /bin/true
measure "python3 -c pass" "" fresh "$python" -c pass
measure "tolvekos, first start" '{"id":1,' fresh "$(realpath "$program")"
measure "tolvekos, later start" '{"id":1,' kept "$(realpath "$program")"
