#!/usr/bin/env bash
# The updater's download, digest check and unpacking of a 50 MB archive, side
# by side with curl + sha256sum + unzip on the same files from the same local
# server: wall time (best of N runs) and peak resident memory.
# Usage: bench/updater/compare.sh <build>/bin [runs]
set -euo pipefail
bin="$(readlink -f "${1:?folder with updater and update-server}")"
runs="${2:-3}"
tmp="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# A 50 MB archive: 50 MB of incompressible files and some text, in a few
# hundred files (BENCH_MB changes the size).
python3 - "$tmp/content" "${BENCH_MB:-50}" <<'PY'
import os, sys
root, mb = sys.argv[1], int(sys.argv[2])
for i in range(mb * 4):
    d = os.path.join(root, "lib%02d" % (i % 10))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "blob%03d.bin" % i), "wb") as f:
        f.write(os.urandom(256 * 1024))
    if i % 10 == 0:
        with open(os.path.join(d, "text%03d.txt" % i), "w") as f:
            f.write(("line %d of a text file that compresses well\n" % i) * 2000)
PY
mkdir -p "$tmp/www/PCUPGRADE/bench"
(cd "$tmp/content" && zip -q -r "$tmp/www/PCUPGRADE/bench/v2.zip" .)
zip_file="$tmp/www/PCUPGRADE/bench/v2.zip"
digest="$(sha256sum "$zip_file" | cut -d' ' -f1)"
printf '[1.0]\r\nVER=2.0\r\nDEF=1.0\r\nZIP=v2.zip\r\nSHA256=%s\r\n' "$digest" > "$tmp/www/PCUPGRADE/bench/Version.ini"

"$bin/update-server" --root "$tmp/www" > "$tmp/port" &
server=$!
for _ in $(seq 1 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port="$(awk '/^PORT/ {print $2}' "$tmp/port")"
url="http://127.0.0.1:$port/PCUPGRADE/bench/v2.zip"

best() { sort -n | head -n 1; }
updater_times=() updater_mem=() base_times=() base_mem=()
for run in $(seq 1 "$runs"); do
  home="$tmp/install-$run"
  mkdir -p "$home"
  printf '[UPDATE]\r\nVER=1.0\r\nDEF=1.0\r\nFtpHost=127.0.0.1:%s\r\nFtpDir=//bench\r\nREQUIRE_SHA256=Y\r\n' "$port" \
    > "$home/update.ini"
  UPDATER_HOME="$home" /usr/bin/time -f "%e %M" -o "$tmp/t" "$bin/updater" --no-window >/dev/null 2>&1
  read -r t m < "$tmp/t"; updater_times+=("$t"); updater_mem+=("$m")
  grep -q 'VER=2.0' "$home/update.ini" || { echo "the updater did not install" >&2; exit 1; }
  rm -rf "$home"

  out="$tmp/base-$run"
  mkdir -p "$out"
  /usr/bin/time -f "%e %M" -o "$tmp/t" bash -c \
    "curl -s -H 'Cache-Control: no-cache' -o '$out/v2.zip' '$url' && \
     echo '$digest  $out/v2.zip' | sha256sum -c --quiet - && \
     unzip -q -o '$out/v2.zip' -d '$out/files' && rm '$out/v2.zip'"
  read -r t m < "$tmp/t"; base_times+=("$t"); base_mem+=("$m")
  rm -rf "$out"
done

ut="$(printf '%s\n' "${updater_times[@]}" | best)"
bt="$(printf '%s\n' "${base_times[@]}" | best)"
um="$(printf '%s\n' "${updater_mem[@]}" | sort -n | tail -n 1)"
bm="$(printf '%s\n' "${base_mem[@]}" | sort -n | tail -n 1)"
size_mb="$(du -m "$zip_file" | cut -f1)"
printf 'archive %s MB (%s MB unpacked), best of %s runs\n' "$size_mb" "$(du -sm "$tmp/content" | cut -f1)" "$runs"
printf '%-32s %8s s  peak %6.1f MB\n' "updater (HTTP, SHA-256, unzip)" "$ut" "$(echo "$um / 1024" | bc -l)"
printf '%-32s %8s s  peak %6.1f MB\n' "curl + sha256sum + unzip" "$bt" "$(echo "$bm / 1024" | bc -l)"
printf 'ratio %.2f\n' "$(echo "$ut / $bt" | bc -l)"
