#!/usr/bin/env bash
# Time from process start to the main page's load event, and memory once loaded, for the
# desktop window under Xvfb, beside a bare WebKitGTK program (bench/window/bare_window.cpp: a
# GtkApplication window with one web view on a small page of its own scheme), started in
# turn in the same run; and beside the same bare program showing the program's own front end
# (frontend/, read from the folder), which tells the page's own share from the program's. Memory is resident (RSS, which counts a shared page in every process
# that maps it) and proportional (PSS, which splits it between them, so the tree's sum is
# honest). A timeline of the start's phases comes from bench/window/start_timeline.cpp,
# preloaded into each program. Prints numbers; never judges them.
#   bench/window-start.sh [path/to/tolvekos] [runs] [another/tolvekos ...]
# Further programs (an older build, say) are started in the same turns and shown beside.
set -euo pipefail
program=${1:-build-release/app/tolvekos}
runs=${2:-5}
shift $(($# < 2 ? $# : 2))
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (Debian package xvfb)" >&2; exit 1; }
bench_dir=$(realpath "$(dirname "$program")/../bench")
bare=$bench_dir/bare_window
timeline=$bench_dir/libstart_timeline.so
for built in "$bare" "$timeline"; do
  [ -e "$built" ] || { echo "no $built (build the benchmarks: -DTOLVEKOS_BENCH=ON)" >&2; exit 1; }
done

front=$(realpath "$(dirname "$0")/../frontend")
names=(bare bare+page tolvekos)
paths=("$bare" "$bare" "$(realpath "$program")")
arguments=("" "$front" "")
n=1
for other in "$@"; do
  [ -x "$other" ] || { echo "no program at $other" >&2; exit 1; }
  names+=("other$n") paths+=("$(realpath "$other")") arguments+=("")
  n=$((n + 1))
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# One start inside the virtual display: start, wait for the load, read memory, stop. Writes
# "<RSS main> <RSS tree> <PSS main> <PSS tree>" in KiB; the timeline file holds the marks.
cat > "$work/one.sh" <<'ONE'
#!/bin/sh
set -eu
program=$1 out=$2
shift 2
setsid env START_TIMELINE_T0="$(date +%s%N)" START_TIMELINE_FILE="$out.marks" LD_PRELOAD="$TIMELINE_SHIM" \
  "$program" "$@" </dev/null 2>"$out.err" >/dev/null &
pid=$!
i=0
until [ -e "$out.marks" ]; do
  i=$((i + 1)); [ $i -lt 3000 ] || { echo "timeout" >"$out"; kill -TERM -"$pid" 2>/dev/null; exit 0; }
  sleep 0.01
done
sleep 1  # let the page settle before reading memory
kib() { awk -v key="$2" '$1 == key {print $2}' "$1" 2>/dev/null || echo 0; }
own=$(kib /proc/$pid/status VmRSS:)
own_pss=$(kib /proc/$pid/smaps_rollup Pss:)
tree=$own tree_pss=$own_pss
for child in $(pgrep -s "$pid" | grep -v "^$pid$" || true); do
  kb=$(kib /proc/$child/status VmRSS:)
  pss=$(kib /proc/$child/smaps_rollup Pss:)
  tree=$((tree + ${kb:-0})) tree_pss=$((tree_pss + ${pss:-0}))
done
echo "$own $tree $own_pss $tree_pss" >"$out"
kill -TERM -"$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
ONE
chmod +x "$work/one.sh"

# One start of program $1 (index into names) in round $2.
start_once() {
  local k=$1 round=$2 dir="$work/${names[$1]}.$2"
  mkdir -p "$dir/home" "$dir/run" && chmod 700 "$dir/run"
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" DBUS_SESSION_BUS_ADDRESS=disabled: GTK_A11Y=none \
    TIMELINE_SHIM="$timeline" xvfb-run -a -s "-screen 0 1920x1080x24" "$work/one.sh" "${paths[$k]}" "$dir/r" \
    ${arguments[$k]:+"${arguments[$k]}"}
}

# The value of mark $2 in run folder $1, in milliseconds; empty when the program never passed it.
mark_ms() { awk -v m="$2" '$1 == m { printf "%.1f", $2 / 1e6 }' "$1/r.marks" 2>/dev/null; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "window start, $runs starts of each under Xvfb (1920x1080x24), in turns: ${names[*]}"
for k in "${!names[@]}"; do echo "  ${names[$k]}: ${paths[$k]} ${arguments[$k]}"; done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"

for ((round = 1; round <= runs; round++)); do
  for k in "${!names[@]}"; do start_once "$k" "$round"; done
done

printf '\n%-10s %-4s %10s %10s %14s %10s %14s\n' program run "load (ms)" "RSS main" "RSS with web" "PSS main" \
  "PSS with web"
printf '%-12s %-4s %10s %10s %14s %10s %14s\n' "" "" "" "(MiB)" "(MiB)" "(MiB)" "(MiB)"
for k in "${!names[@]}"; do
  for ((round = 1; round <= runs; round++)); do
    dir="$work/${names[$k]}.$round"
    read -r own tree own_pss tree_pss <"$dir/r" || true
    if [ "${own:-timeout}" = timeout ]; then
      printf '%-12s %-4s %10s\n' "${names[$k]}" "$round" timeout
      continue
    fi
    printf '%-12s %-4s %10s %10.1f %14.1f %10.1f %14.1f\n' "${names[$k]}" "$round" "$(mark_ms "$dir" loaded)" \
      "$(echo "$own / 1024" | bc -l)" "$(echo "$tree / 1024" | bc -l)" "$(echo "$own_pss / 1024" | bc -l)" \
      "$(echo "$tree_pss / 1024" | bc -l)"
  done
done

# Medians of each program, and the ratio or difference to the bare program's.
column_median() {  # program index, column of r (1-4) or "loaded"
  local k=$1 col=$2 round dir
  for ((round = 1; round <= runs; round++)); do
    dir="$work/${names[$k]}.$round"
    if [ "$col" = loaded ]; then mark_ms "$dir" loaded; echo; else awk -v c="$col" '$1 != "timeout" { printf "%.1f\n", $c / 1024 }' "$dir/r"; fi
  done | grep . | median
}
printf '\n%-22s %10s %10s %14s %10s %14s\n' medians "load (ms)" "RSS main" "RSS with web" "PSS main" "PSS with web"
declare -a base_load base_pss base_tree
against() {  # baseline index, then this program's load, PSS and PSS with web
  printf '%-22s %9.3fx %10s %14s %+10.1f %+14.1f\n' "  against ${names[$1]}" "$(echo "$2 / ${base_load[$1]}" | bc -l)" \
    "" "" "$(echo "$3 - ${base_pss[$1]}" | bc -l)" "$(echo "$4 - ${base_tree[$1]}" | bc -l)"
}
for k in "${!names[@]}"; do
  load=$(column_median "$k" loaded) rss=$(column_median "$k" 1) rss_tree=$(column_median "$k" 2)
  pss=$(column_median "$k" 3) pss_tree=$(column_median "$k" 4)
  printf '%-22s %10s %10s %14s %10s %14s\n' "${names[$k]}" "$load" "$rss" "$rss_tree" "$pss" "$pss_tree"
  base_load[$k]=$load base_pss[$k]=$pss base_tree[$k]=$pss_tree
  [ "$k" -ge 1 ] && against 0 "$load" "$pss" "$pss_tree"
  [ "$k" -ge 2 ] && against 1 "$load" "$pss" "$pss_tree"
done

# The timeline: the median time of each phase, between one mark the program passed and the next.
marks=(main module-begin module-end gtk-begin gtk-end web-context load-asked loop served loaded)
declare -A phase=(
  [main]="exec, libraries, to main"
  [module-begin]="start-up before the window module"
  [module-end]="window module load"
  [gtk-begin]="start-up before GTK init"
  [gtk-end]="GTK init"
  [web-context]="start-up after GTK (context, plugins, table)"
  [load-asked]="web context, view, window, load asked"
  [loop]="setup step, to the event loop"
  [served]="first page file served"
  [loaded]="page load event"
)
printf '\ntimeline: median milliseconds of each phase (and the median time the phase ends)\n'
printf '%-46s' phase
for k in "${!names[@]}"; do printf ' %18s' "${names[$k]}"; done
echo
for m in "${marks[@]}"; do
  printf '%-46s' "${phase[$m]}"
  for k in "${!names[@]}"; do
    spans=() ends=()
    for ((round = 1; round <= runs; round++)); do
      dir="$work/${names[$k]}.$round"
      at=$(mark_ms "$dir" "$m")
      [ -n "$at" ] || continue
      before=0
      for p in "${marks[@]}"; do
        [ "$p" = "$m" ] && break
        t=$(mark_ms "$dir" "$p")
        [ -n "$t" ] && before=$t
      done
      spans+=("$(echo "$at - $before" | bc -l)") ends+=("$at")
    done
    if [ ${#spans[@]} -eq 0 ]; then
      printf ' %18s' "–"
    else
      printf ' %8.1f (%7.1f)' "$(printf '%s\n' "${spans[@]}" | median)" "$(printf '%s\n' "${ends[@]}" | median)"
    fi
  done
  echo
done
