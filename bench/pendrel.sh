#!/bin/sh
# One calendar helper request end to end, process start to exit, over a generated vdir store
# of 5 calendars of 2,000 items: "calendars", and "events" for 62 days of one calendar.
# Prints the median wall time and the peak resident memory; never judges them.
#   bench/pendrel.sh [path/to/tolvekos] [runs]
set -eu
program=${1:-build-release/app/tolvekos}
runs=${2:-11}
helper="$(dirname "$program")/resources/native/Pendrel.app/Contents/MacOS/Pendrel"
[ -x "$helper" ] || { echo "no helper at $helper (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
store="$work/home/.local/share/calendars/bench"
for c in 1 2 3 4 5; do
  mkdir -p "$store/cal$c"
  # Items spread over 2025, one in ten a weekly series.
  awk -v dir="$store/cal$c" 'BEGIN {
    for (i = 0; i < 2000; i++) {
      f = sprintf("%s/item%04d.ics", dir, i)
      day = i % 365; m = 1; d = day
      split("31 28 31 30 31 30 31 31 30 31 30 31", len, " ")
      while (d >= len[m]) { d -= len[m]; m++ }
      start = sprintf("2025%02d%02dT%02d0000Z", m, d + 1, 8 + i % 10)
      end = sprintf("2025%02d%02dT%02d3000Z", m, d + 1, 8 + i % 10)
      printf "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:bench\r\nBEGIN:VEVENT\r\nUID:item-%d\r\nDTSTAMP:20250101T000000Z\r\n", i > f
      printf "DTSTART:%s\r\nDTEND:%s\r\nSUMMARY:Item %d\r\nLOCATION:Room %d\r\n", start, end, i, i % 7 > f
      if (i % 10 == 0) printf "RRULE:FREQ=WEEKLY\r\n" > f
      printf "END:VEVENT\r\nEND:VCALENDAR\r\n" > f
      close(f)
    }
  }'
done

# One request, `runs` times: the median of the wall times in ms, and the highest peak RSS.
measure() {
  name=$1 request=$2
  : >"$work/times"
  peak=0
  i=0
  while [ $i -lt "$runs" ]; do
    start=$(date +%s%N)
    printf '%s' "$request" | HOME="$work/home" /usr/bin/time -f %M -o "$work/rss" "$helper" >"$work/out"
    end=$(date +%s%N)
    echo $(( (end - start) / 1000 )) >>"$work/times"
    kb=$(cat "$work/rss")
    [ "$kb" -gt "$peak" ] && peak=$kb
    i=$((i + 1))
  done
  median=$(sort -n "$work/times" | awk '{a[NR] = $1} END {printf "%.1f", a[int((NR + 1) / 2)] / 1000}')
  printf '%-10s %12s %16s %10s\n' "$name" "$median" "$((peak / 1024))" "$(wc -c <"$work/out")"
}

echo "calendar helper: $helper, $runs runs per request, 5 calendars of 2,000 items"
printf '%-10s %12s %16s %10s\n' request "median (ms)" "peak RSS (MiB)" "reply (B)"
measure calendars '{"action":"calendars"}'
measure events '{"action":"events","calendarId":"bench/cal3","start":"2025-03-01T00:00:00.000Z","end":"2025-05-02T00:00:00.000Z"}'
