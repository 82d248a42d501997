#!/usr/bin/env bash
# Update engine figures against nginx on 127.0.0.1 with one worker per core (bench_nginx.sh),
# every figure a ratio of two measurements taken in the same run:
#   - a first install against `curl -s -o FILE` of the same pack object plus `b3sum` of it,
#     and against the same with a `sync` between them (curl's file on disk, as the update's);
#   - a delta update (every 20th entry changed) against that first install, with a warm page
#     cache and with the installed pack evicted from it first (as after a desktop sat idle);
#   - zsync on the same data (the installed pack as its seed) against the delta update;
#   - the first install, the delta and zsync again over a link of 1 Gbit/s: nginx limits every
#     connection to a sixth of 125 MB/s, so the update's six connections fill the link.
# Before each update the previous measurement's files are removed and everything is synced, so
# no earlier writeback runs during it.
#
#   bench/update_bench.sh BUILD_DIR [WORK_DIR] [RUNS] [LINK_RATE]
#
# BUILD_DIR is a Release build with the update_bench target built. WORK_DIR (default
# /tmp/kest-update-bench) keeps the two generated builds and their zsync control files between
# runs (about 4 GiB); the installs and downloads (up to 6 GiB more) are removed at the end.
# LINK_RATE is the limit per connection in bytes per second (default 125e6 / 6). Needs nginx,
# curl, b3sum, zsync, bc and python3 (for a free port). Per-run figures go to WORK_DIR/runs.tsv
# and the logs of each step to WORK_DIR/logs/.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bin="$(realpath "$1")/bench/update_bench"
work="$(realpath -m "${2:-/tmp/kest-update-bench}")"
runs="${3:-3}"
link_rate="${4:-20833333}"
mkdir -p "$work/logs"
[ -f "$work/cdn-b/latest.json" ] || "$bin" prepare "$work"
for build in A B; do
  root="$work/cdn-$(echo "$build" | tr AB ab)"
  if [ ! -f "$root/packs/$build.kesp.zsync" ]; then
    (cd "$root/packs" && zsyncmake -u "$build.kesp" -o "$build.kesp.zsync" "$build.kesp")
  fi
done

now() { date +%s.%N; }
field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }
load() { cut -d' ' -f1 /proc/loadavg; }
nginx_ctl() { "$here/bench_nginx.sh" "$@"; }
settle() {
  rm -rf "$work/curl.out" "$work/zsync.out" "$work/zsync.out.part"
  sync
}

fast="$work/nginx-fast"
slow="$work/nginx-link"
trap 'nginx_ctl stop "$fast"; nginx_ctl stop "$slow"' EXIT
fast_url="$(nginx_ctl start "$fast" "$work")"
slow_url="$(nginx_ctl start "$slow" "$work" "$link_rate")"

# install NAME NGINX_WORK BASE_URL CDN INSTALL_DIR: one update; sets secs (the whole process),
# eng (update::run alone, without the process start, the check and the process end, which waits
# for the replaced pack's blocks to be freed), rss and sent (the body bytes of the pack nginx
# sent for it).
install() {
  : >"$2/access.log"
  local start end
  start=$(now)
  /usr/bin/time -v "$bin" install "$work/$4" "$5" "$3/$4" >"$work/logs/$run-$1.txt" \
    2>"$work/logs/$run-$1.time"
  end=$(now)
  secs=$(echo "$end - $start" | bc)
  eng=$(sed -n 's/^update to [^:]*: \([0-9.]*\) s;.*/\1/p' "$work/logs/$run-$1.txt")
  rss=$(field 'Maximum resident set size (kbytes)' "$work/logs/$run-$1.time")
  sent=$(nginx_ctl sent "$2" 'kesp$' | cut -d' ' -f1)
  echo "  $1: $secs s (update::run $eng s), peak RSS $rss KiB, served $sent bytes of the pack (load $(load))"
  sed -n 's/^update to .*; changed/    changed/p' "$work/logs/$run-$1.txt"
}

# zsync_run NAME NGINX_WORK BASE_URL CDN BUILD: zsync from the installed pack to BUILD's pack;
# sets secs and sent.
zsync_run() {
  : >"$2/access.log"
  local start end
  start=$(now)
  (cd "$work" && zsync -q -i "$work/inst/game.kesp" -o "$work/zsync.out" \
    "$3/$4/packs/$5.kesp.zsync") >"$work/logs/$run-$1.txt" 2>&1
  end=$(now)
  secs=$(echo "$end - $start" | bc)
  sent=$(nginx_ctl sent "$2" 'kesp$' | cut -d' ' -f1)
  echo "  $1: $secs s, served $sent bytes of the pack (load $(load))"
}

tsv="$work/runs.tsv"
printf 'run\tload\tref\tfirst\tdelta\tdelta_cold\tzsync\tfirst_link\tdelta_link\tzsync_link' >"$tsv"
printf '\tsent_delta\tsent_zsync\tsent_delta_link\tsent_zsync_link\trss_first\trss_delta' >>"$tsv"
printf '\tfirst_eng\tdelta_eng\tcold_eng\tfirst_link_eng\tdelta_link_eng\tref_sync\n' >>"$tsv"

echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB memory; $(uptime)"
for run in $(seq 1 "$runs"); do
  echo "== run $run ($(uptime))"
  rm -rf "$work/inst"
  settle
  run_load=$(load)

  # The reference: the same object from the same server, to a file, then hashed.
  start=$(now)
  curl -s -o "$work/curl.out" "$fast_url/cdn-a/packs/A.kesp"
  b3sum --no-mmap "$work/curl.out" >/dev/null
  end=$(now)
  ref=$(echo "$end - $start" | bc)
  echo "  curl + b3sum: $ref s (load $(load))"
  settle
  start=$(now)
  curl -s -o "$work/curl.out" "$fast_url/cdn-a/packs/A.kesp"
  sync
  b3sum --no-mmap "$work/curl.out" >/dev/null
  end=$(now)
  ref_sync=$(echo "$end - $start" | bc)
  echo "  curl + sync + b3sum: $ref_sync s (load $(load))"
  settle

  install first "$fast" "$fast_url" cdn-a "$work/inst"
  first=$secs first_eng=$eng rss_first=$rss
  settle
  install delta "$fast" "$fast_url" cdn-b "$work/inst"
  delta=$secs delta_eng=$eng sent_delta=$sent rss_delta=$rss
  settle

  # Back to build A (the same 5% changed) with the installed pack out of the page cache.
  "$bin" evict "$work/inst/game.kesp" | sed 's/^/  /'
  install delta-cold "$fast" "$fast_url" cdn-a "$work/inst"
  delta_cold=$secs cold_eng=$eng
  settle

  zsync_run zsync "$fast" "$fast_url" cdn-b B
  zsync=$secs sent_zsync=$sent
  settle

  rm -rf "$work/inst"
  sync
  install first-link "$slow" "$slow_url" cdn-a "$work/inst"
  first_link=$secs first_link_eng=$eng
  settle
  install delta-link "$slow" "$slow_url" cdn-b "$work/inst"
  delta_link=$secs delta_link_eng=$eng sent_delta_link=$sent
  settle
  zsync_run zsync-link "$slow" "$slow_url" cdn-a A
  zsync_link=$secs sent_zsync_link=$sent
  settle

  printf '%s\t' "$run" "$run_load" "$ref" "$first" "$delta" "$delta_cold" "$zsync" \
    "$first_link" "$delta_link" "$zsync_link" "$sent_delta" "$sent_zsync" "$sent_delta_link" \
    "$sent_zsync_link" "$rss_first" "$rss_delta" "$first_eng" "$delta_eng" "$cold_eng" \
    "$first_link_eng" "$delta_link_eng" >>"$tsv"
  printf '%s\n' "$ref_sync" >>"$tsv"
done
rm -rf "$work/inst"
settle

# Ratios per run, then min / median / max of each over the runs.
python3 - "$tsv" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
f = lambda row, key: float(row[key])
figures = [
    ("first / (curl + b3sum)", lambda r: f(r, "first") / f(r, "ref")),
    ("first / (curl + sync + b3sum)", lambda r: f(r, "first") / f(r, "ref_sync")),
    ("delta / first", lambda r: f(r, "delta_eng") / f(r, "first_eng")),
    ("delta, cold cache / first", lambda r: f(r, "cold_eng") / f(r, "first_eng")),
    ("zsync / delta", lambda r: f(r, "zsync") / f(r, "delta")),
    ("1 Gbit/s: delta / first", lambda r: f(r, "delta_link_eng") / f(r, "first_link_eng")),
    ("1 Gbit/s: zsync / delta", lambda r: f(r, "zsync_link") / f(r, "delta_link")),
    ("processes: delta / first", lambda r: f(r, "delta") / f(r, "first")),
    ("processes: cold / first", lambda r: f(r, "delta_cold") / f(r, "first")),
    ("processes: 1 Gbit/s d / f", lambda r: f(r, "delta_link") / f(r, "first_link")),
    ("update::run, first install, s", lambda r: f(r, "first_eng")),
    ("update::run, delta, s", lambda r: f(r, "delta_eng")),
    ("update::run, cold delta, s", lambda r: f(r, "cold_eng")),
    ("update::run, 1 Gbit/s first, s", lambda r: f(r, "first_link_eng")),
    ("update::run, 1 Gbit/s delta, s", lambda r: f(r, "delta_link_eng")),
    ("curl + b3sum, s", lambda r: f(r, "ref")),
    ("curl + sync + b3sum, s", lambda r: f(r, "ref_sync")),
    ("first install, s", lambda r: f(r, "first")),
    ("delta, s", lambda r: f(r, "delta")),
    ("delta, cold cache, s", lambda r: f(r, "delta_cold")),
    ("zsync, s", lambda r: f(r, "zsync")),
    ("1 Gbit/s: first install, s", lambda r: f(r, "first_link")),
    ("1 Gbit/s: delta, s", lambda r: f(r, "delta_link")),
    ("1 Gbit/s: zsync, s", lambda r: f(r, "zsync_link")),
    ("zsync bytes / delta bytes", lambda r: f(r, "sent_zsync") / f(r, "sent_delta")),
    ("peak RSS first install, MiB", lambda r: f(r, "rss_first") / 1024),
    ("peak RSS delta, MiB", lambda r: f(r, "rss_delta") / 1024),
    ("load average (1 min)", lambda r: f(r, "load")),
]
print(f"{'figure':32} {'min':>8} {'median':>8} {'max':>8}   ({len(rows)} runs)")
for name, get in figures:
    v = [get(r) for r in rows]
    print(f"{name:32} {min(v):8.3f} {statistics.median(v):8.3f} {max(v):8.3f}")
PY
