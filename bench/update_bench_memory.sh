#!/usr/bin/env bash
# Peak memory of the update engine with one entry of 1 GiB, against nginx on 127.0.0.1: a first
# install (download, verification and extraction of the entry) and an update that changes only a
# small entry (reuse from the installed pack, verification and extraction of the large one again).
# Peak RSS from /usr/bin/time -v.
#
#   bench/update_bench_memory.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR is a Release build with the update_bench target built. WORK_DIR (default
# /tmp/kest-update-bench-large) keeps the two generated builds (about 2 GiB) between runs; the
# installs (about 5 GiB) are removed at the end.
set -euo pipefail

bin="$1/bench/update_bench"
work="${2:-/tmp/kest-update-bench-large}"
mkdir -p "$work"
[ -f "$work/cdn-b/latest.json" ] || "$bin" prepare-large "$work"

field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }

rm -rf "$work/inst" "$work/delta"
/usr/bin/time -v "$bin" install "$work/cdn-a" "$work/inst" 2>"$work/time-first.txt"
echo "first install, 1 GiB entry: wall $(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$work/time-first.txt"), peak RSS $(field 'Maximum resident set size (kbytes)' "$work/time-first.txt") KiB"
cp -a "$work/inst" "$work/delta"
/usr/bin/time -v "$bin" install "$work/cdn-b" "$work/delta" 2>"$work/time-delta.txt"
echo "update reusing the 1 GiB entry: wall $(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$work/time-delta.txt"), peak RSS $(field 'Maximum resident set size (kbytes)' "$work/time-delta.txt") KiB"
rm -rf "$work/inst" "$work/delta"
