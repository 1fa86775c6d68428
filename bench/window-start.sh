#!/bin/sh
# Time from process start to the main page's load event, and resident memory once loaded,
# for the desktop window under Xvfb. Prints numbers; never judges them.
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
own=$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)
tree=$own
for child in $(pgrep -s "$pid" | grep -v "^$pid$" || true); do
  kb=$(awk '/^VmRSS/ {print $2}' /proc/$child/status 2>/dev/null || echo 0)
  tree=$((tree + ${kb:-0}))
done
echo "$(( (loaded - start) / 1000000 )) $own $tree" >"$out"
kill -TERM -"$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
ONE
chmod +x "$work/one.sh"

echo "window start: $program, $runs runs under Xvfb (1920x1080x24)"
printf '%-4s %14s %16s %22s\n' run "load (ms)" "RSS main (MiB)" "RSS with web (MiB)"
n=1
while [ $n -le "$runs" ]; do
  mkdir -p "$work/home$n" "$work/run$n" && chmod 700 "$work/run$n"
  HOME="$work/home$n" XDG_RUNTIME_DIR="$work/run$n" DBUS_SESSION_BUS_ADDRESS=disabled: GTK_A11Y=none \
    xvfb-run -a -s "-screen 0 1920x1080x24" "$work/one.sh" "$(realpath "$program")" "$work/r$n"
  read -r ms own tree <"$work/r$n" || true
  if [ "$ms" = timeout ]; then
    printf '%-4s %14s\n' "$n" "timeout"
  else
    printf '%-4s %14s %16s %22s\n' "$n" "$ms" "$((own / 1024))" "$((tree / 1024))"
  fi
  n=$((n + 1))
done
