#!/bin/sh
# One calendar helper request end to end, process start to exit, over a generated vdir store
# of 5 calendars of 2,000 items: "calendars", and "events" for 62 days of one calendar; and a
# calendar of 500 daily series begun on 2005-01-03 (some with COUNT, some on weekdays, some
# every half hour of the working day): "events" for one day near their start and for one day
# 20 years on, which must cost no more.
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

mkdir -p "$store/series"
awk -v dir="$store/series" 'BEGIN {
  for (i = 0; i < 500; i++) {
    f = sprintf("%s/daily%03d.ics", dir, i)
    printf "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:bench\r\nBEGIN:VEVENT\r\nUID:daily-%d\r\nDTSTAMP:20050101T000000Z\r\n", i > f
    printf "DTSTART;TZID=Europe/Berlin:20050103T%02d%02d00\r\nDURATION:PT30M\r\nSUMMARY:Daily %d\r\n", 7 + i % 10, i % 4 * 15, i > f
    if (i % 5 == 1) printf "RRULE:FREQ=DAILY;COUNT=20000\r\n" > f
    else if (i % 5 == 2) printf "RRULE:FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR\r\n" > f
    else if (i % 5 == 3) printf "RRULE:FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,30;COUNT=200000\r\n" > f
    else printf "RRULE:FREQ=DAILY\r\n" > f
    printf "END:VEVENT\r\nEND:VCALENDAR\r\n" > f
    close(f)
  }
}'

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

echo "calendar helper: $helper, $runs runs per request, 5 calendars of 2,000 items, 500 daily series"
printf '%-10s %12s %16s %10s\n' request "median (ms)" "peak RSS (MiB)" "reply (B)"
measure calendars '{"action":"calendars"}'
measure events '{"action":"events","calendarId":"bench/cal3","start":"2025-03-01T00:00:00.000Z","end":"2025-05-02T00:00:00.000Z"}'
measure day-2005 '{"action":"events","calendarId":"bench/series","start":"2005-01-10T00:00:00.000Z","end":"2005-01-11T00:00:00.000Z"}'
measure day-2025 '{"action":"events","calendarId":"bench/series","start":"2025-01-10T00:00:00.000Z","end":"2025-01-11T00:00:00.000Z"}'
