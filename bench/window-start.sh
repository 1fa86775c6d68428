#!/bin/sh
# Time from process start to the main page's load event, and memory once loaded, for the
# desktop window under Xvfb: resident (RSS, which counts a shared page in every process that
# maps it) and proportional (PSS, which splits it between them, so the tree's sum is honest).
# Prints numbers; never judges them.
#   bench/window-start.sh [path/to/tolvekos] [runs]
set -eu
program=${1:-build-release/app/tolvekos}
runs=${2:-5}
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (Debian package xvfb)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# One run inside the virtual display: start, wait for the load line, read memory, stop.
cat > "$work/one.sh" <<'ONE'
#!/bin/sh
set -eu
program=$1 out=$2
start=$(date +%s%N)
setsid "$program" </dev/null 2>"$out.err" >/dev/null &
pid=$!
i=0
until grep -q '^\[window\] main: page loaded' "$out.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 600 ] || { echo "timeout" >"$out"; kill -TERM -"$pid" 2>/dev/null; exit 0; }
  sleep 0.01
done
loaded=$(date +%s%N)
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
echo "$(( (loaded - start) / 1000000 )) $own $tree $own_pss $tree_pss" >"$out"
kill -TERM -"$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
ONE
chmod +x "$work/one.sh"

echo "window start: $program, $runs runs under Xvfb (1920x1080x24)"
printf '%-4s %10s %10s %14s %10s %14s\n' run "load (ms)" "RSS main" "RSS with web" "PSS main" "PSS with web"
printf '%-4s %10s %10s %14s %10s %14s\n' "" "" "(MiB)" "(MiB)" "(MiB)" "(MiB)"
n=1
while [ $n -le "$runs" ]; do
  mkdir -p "$work/home$n" "$work/run$n" && chmod 700 "$work/run$n"
  HOME="$work/home$n" XDG_RUNTIME_DIR="$work/run$n" DBUS_SESSION_BUS_ADDRESS=disabled: GTK_A11Y=none \
    xvfb-run -a -s "-screen 0 1920x1080x24" "$work/one.sh" "$(realpath "$program")" "$work/r$n"
  read -r ms own tree own_pss tree_pss <"$work/r$n" || true
  if [ "$ms" = timeout ]; then
    printf '%-4s %10s\n' "$n" "timeout"
  else
    printf '%-4s %10s %10s %14s %10s %14s\n' "$n" "$ms" "$((own / 1024))" "$((tree / 1024))" "$((own_pss / 1024))" \
      "$((tree_pss / 1024))"
  fi
  n=$((n + 1))
done
