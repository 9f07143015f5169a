#!/usr/bin/env bash
# Idle cost of the agent: CPU time used and resident memory while nobody asks
# anything. Usage: bench/intake/idle.sh <build>/bin/orvantis [seconds]
set -euo pipefail
bin="${1:?path to the orvantis program}"
seconds="${2:-30}"
tmp="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
# Both servers on ports the system picks; the agent announces them once listening.
mkfifo "$tmp/out"
ORVANTIS_HOME="$tmp/home" PEXA_REGISTRY="$tmp/reg.db" PEXA_WINMSG_DIR="$tmp/winmsg" XDG_RUNTIME_DIR="$tmp" \
  ORVANTIS_TCP_PORT=0 ORVANTIS_HTTP_PORT=0 ORVANTIS_ANNOUNCE_PORTS=1 QT_QPA_PLATFORM=offscreen "$bin" > "$tmp/out" &
pid=$!
# Past the first-run step: the HTTP server has started.
grep -m1 '^http port ' < "$tmp/out" > /dev/null
cat < "$tmp/out" > /dev/null &
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz="$(getconf CLK_TCK)"
t0="$(ticks)"
sleep "$seconds"
t1="$(ticks)"
rss_kb="$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")"
threads="$(awk '/Threads/ {print $2}' "/proc/$pid/status")"
awk -v d="$((t1 - t0))" -v hz="$hz" -v s="$seconds" -v rss="$rss_kb" -v th="$threads" 'BEGIN {
  printf "idle %d s: cpu %.3f s (%.3f %%), rss %.1f MB, threads %d\n", s, d / hz, 100 * d / hz / s, rss / 1024, th }'
