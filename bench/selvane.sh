#!/bin/sh
# The speech sidecar's "transcribe" on a 10-second WAV of espeak-ng's speech, process start to
# exit: the real-time factor (time to recognise over the audio's length) and the peak resident
# memory. A 0.1-second file gives the fixed cost of starting and loading the model, so the
# factor is shown with it and without it. Prints the medians; never judges them.
#   bench/selvane.sh [path/to/tolvekos] [runs]
set -eu
program=${1:-build-release/app/tolvekos}
runs=${2:-7}
sidecar="$(dirname "$program")/Selvane"
[ -x "$sidecar" ] || { echo "no sidecar at $sidecar (build it first)" >&2; exit 1; }
for tool in /usr/bin/time /usr/bin/espeak-ng /usr/bin/sox; do
  [ -x "$tool" ] || { echo "$tool is missing (Debian packages time, espeak-ng, sox)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# About 12 seconds of speech at espeak-ng's own rate (22,050 Hz, mono), cut to 10.
/usr/bin/espeak-ng -v en-us -w "$work/speech.wav" -- "What is the weather tomorrow? The weather tomorrow is \
cloudy in the morning, with rain later in the day. What is the weather like on the weekend? It will be \
sunny and warm on Saturday, and cooler on Sunday with a little wind."
/usr/bin/sox -V1 "$work/speech.wav" "$work/ten.wav" trim 0 10
/usr/bin/sox -V1 "$work/speech.wav" "$work/blank.wav" trim 0 0.1

# One file, `runs` times: the median wall time in ms and the highest peak RSS in KiB.
measure() {
  : >"$work/times"
  peak=0
  i=0
  while [ $i -lt "$runs" ]; do
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/rss" "$sidecar" transcribe "$1" >"$work/heard"
    end=$(date +%s%N)
    echo $(( (end - start) / 1000 )) >>"$work/times"
    kb=$(cat "$work/rss")
    [ "$kb" -gt "$peak" ] && peak=$kb
    i=$((i + 1))
  done
  median=$(sort -n "$work/times" | awk '{a[NR] = $1} END {printf "%.1f", a[int((NR + 1) / 2)] / 1000}')
  echo "$median $peak"
}

set -- $(measure "$work/ten.wav")
ten=$1 ten_peak=$2
heard=$(cat "$work/heard")
set -- $(measure "$work/blank.wav")
blank=$1

echo "speech sidecar: $sidecar, $runs runs, a 10.0 s WAV of espeak-ng's speech"
printf '%-28s %12s\n' "median, whole run (ms)" "$ten"
printf '%-28s %12s\n' "median, 0.1 s file (ms)" "$blank"
printf '%-28s %12s\n' "real-time factor" "$(awk -v t="$ten" 'BEGIN {printf "%.3f", t / 10000}')"
printf '%-28s %12s\n' "  without start and model" "$(awk -v t="$ten" -v b="$blank" 'BEGIN {printf "%.3f", (t - b) / 9900}')"
printf '%-28s %12s\n' "peak RSS (MiB)" "$(awk -v k="$ten_peak" 'BEGIN {printf "%.1f", k / 1024}')"
echo "heard: $heard"
