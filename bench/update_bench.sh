#!/usr/bin/env bash
# Update engine figures against nginx on 127.0.0.1: a first install against curl to a file plus
# b3sum of it, and a delta update with every 20th entry changed; peak memory from /usr/bin/time -v.
#
#   bench/update_bench.sh BUILD_DIR [WORK_DIR] [RUNS]
#
# BUILD_DIR is a Release build with the update_bench target built. WORK_DIR (default
# /tmp/kest-update-bench) keeps the two generated builds between runs (about 4 GiB) and the
# installs (about 6 GiB).
set -euo pipefail

bin="$1/bench/update_bench"
work="${2:-/tmp/kest-update-bench}"
runs="${3:-3}"
mkdir -p "$work"
[ -f "$work/cdn-b/latest.json" ] || "$bin" prepare "$work"

now() { date +%s.%N; }
field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }

for run in $(seq 1 "$runs"); do
  echo "== run $run"
  rm -rf "$work/inst" "$work/delta" "$work/curl.out"

  /usr/bin/time -v "$bin" install "$work/cdn-a" "$work/inst" 2>"$work/time-first.txt"
  echo "first install: wall $(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$work/time-first.txt"), peak RSS $(field 'Maximum resident set size (kbytes)' "$work/time-first.txt") KiB"

  # The reference: the same object from the same kind of server, to a file, then hashed.
  coproc SERVER { "$bin" serve "$work/cdn-a"; }
  read -r url <&"${SERVER[0]}"
  start=$(now)
  curl -s -o "$work/curl.out" "$url/packs/A.kesp"
  b3sum --no-mmap "$work/curl.out" >/dev/null
  end=$(now)
  exec {SERVER[1]}>&-
  wait "$SERVER_PID" || true
  echo "curl + b3sum: $(echo "$end - $start" | bc) s"

  cp -a "$work/inst" "$work/delta"
  /usr/bin/time -v "$bin" install "$work/cdn-b" "$work/delta" 2>"$work/time-delta.txt"
  echo "delta update: wall $(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$work/time-delta.txt"), peak RSS $(field 'Maximum resident set size (kbytes)' "$work/time-delta.txt") KiB"
done
rm -rf "$work/curl.out"
