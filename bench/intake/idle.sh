#!/usr/bin/env bash
# Idle cost of the agent: CPU time used and resident memory while nobody asks
# anything. Usage: bench/intake/idle.sh <build>/bin/orvantis [seconds]
set -euo pipefail
bin="${1:?path to the orvantis program}"
seconds="${2:-30}"
tmp="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mkdir -p "$tmp/home/SETUP"
printf '[SETUP]\r\nHTTP_PORT=%s\r\n' "$(port)" > "$tmp/home/SETUP/OPTION.ini"
ORVANTIS_HOME="$tmp/home" PEXA_REGISTRY="$tmp/reg.db" PEXA_WINMSG_DIR="$tmp/winmsg" XDG_RUNTIME_DIR="$tmp" \
  ORVANTIS_TCP_PORT="$(port)" QT_QPA_PLATFORM=offscreen "$bin" &
pid=$!
sleep 5 # past the first-run step (HTTP server start)
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz="$(getconf CLK_TCK)"
t0="$(ticks)"
sleep "$seconds"
t1="$(ticks)"
rss_kb="$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")"
threads="$(awk '/Threads/ {print $2}' "/proc/$pid/status")"
awk -v d="$((t1 - t0))" -v hz="$hz" -v s="$seconds" -v rss="$rss_kb" -v th="$threads" 'BEGIN {
  printf "idle %d s: cpu %.3f s (%.3f %%), rss %.1f MB, threads %d\n", s, d / hz, 100 * d / hz / s, rss / 1024, th }'
