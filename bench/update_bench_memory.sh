#!/usr/bin/env bash
# Peak memory of the update engine against nginx on 127.0.0.1:
#   - one entry of 1 GiB: a first install (download, verification and extraction of the entry) and
#     an update that changes only a small entry (reuse from the installed pack, verification and
#     extraction of the large one again);
#   - a game binary of 256 MiB: a first install with its true `raw_len`, and one whose manifest
#     claims a `raw_len` of 2 GiB (which the update refuses with its zstd error once the output
#     falls short of the claim).
# Peak RSS from /usr/bin/time -v.
#
#   bench/update_bench_memory.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR is a Release build with the update_bench target built. WORK_DIR (default
# /tmp/kest-update-bench-large) keeps the generated builds (about 2.5 GiB) between runs; the
# installs (about 5 GiB) are removed at the end.
set -euo pipefail

bin="$1/bench/update_bench"
work="${2:-/tmp/kest-update-bench-large}"
mkdir -p "$work"
[ -f "$work/cdn-b/latest.json" ] || "$bin" prepare-large "$work"
[ -f "$work/cdn-claim/latest.json" ] || "$bin" prepare-binary "$work"

field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }
# measure NAME CDN INSTALL_DIR: one update, its wall time, peak RSS and outcome.
measure() {
  local outcome=ok
  /usr/bin/time -v "$bin" install "$work/$2" "$3" >"$work/out-$1.txt" 2>"$work/time-$1.txt" ||
    outcome="failed: $(sed -n 's/^update_bench: //p' "$work/time-$1.txt")"
  echo "$1: wall $(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$work/time-$1.txt"), peak RSS $(field 'Maximum resident set size (kbytes)' "$work/time-$1.txt") KiB, $outcome"
}

rm -rf "$work/inst" "$work/delta" "$work/bin" "$work/claim"
measure "first install, 1 GiB entry" cdn-a "$work/inst"
cp -a "$work/inst" "$work/delta"
measure "update reusing the 1 GiB entry" cdn-b "$work/delta"
measure "first install, 256 MiB binary" cdn-bin "$work/bin"
measure "first install, binary claiming 2 GiB" cdn-claim "$work/claim"
rm -rf "$work/inst" "$work/delta" "$work/bin" "$work/claim"
