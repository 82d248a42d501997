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
# Beside them, the floors of the same run: `dd conv=fsync` of as many bytes of the installed pack
# as the delta reuses (the disk's time to write them), and curl + sync + b3sum; and the phases of
# every update (reuse, download, verify, commit, and the process's end, which waits for the
# replaced pack's handle to close).
# Before each update the previous measurement's files are removed and everything is synced, so
# no earlier writeback runs during it.
#
#   bench/update_bench.sh BUILD_DIR [WORK_DIR] [RUNS] [LINK_RATE]
#   BASELINE=OTHER_BUILD_DIR bench/update_bench.sh BUILD_DIR ...
#
# With BASELINE, every run also makes the same updates with that build's update_bench (another
# tree, for an A/B in the same runs): the two go first by turns, and the summary gives each
# build's figures.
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
base_bin="${BASELINE:+$(realpath "${BASELINE:-.}")/bench/update_bench}"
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

# install NAME NGINX_WORK BASE_URL CDN INSTALL_DIR: one update with $ubin; sets secs (the whole
# process), eng (update::run alone, without the process start, the check and the process end,
# which waits for the replaced pack's blocks to be freed), rss, sent (the body bytes of the pack
# nginx sent for it), reused (bytes copied from the installed pack) and phases (reuse, download,
# verify, commit and exit: the process's time after update::run returned).
install() {
  : >"$2/access.log"
  local start end log="$work/logs/$run-$1.txt"
  start=$(now)
  /usr/bin/time -v "$ubin" install "$work/$4" "$5" "$3/$4" >"$log" 2>"$work/logs/$run-$1.time"
  end=$(now)
  secs=$(echo "$end - $start" | bc)
  eng=$(sed -n 's/^update to [^:]*: \([0-9.]*\) s;.*/\1/p' "$log")
  rss=$(field 'Maximum resident set size (kbytes)' "$work/logs/$run-$1.time")
  sent=$(nginx_ctl sent "$2" 'kesp$' | cut -d' ' -f1)
  reused=$(sed -n 's/.*; reused [0-9]* entries, \([0-9]*\) bytes$/\1/p' "$log")
  # Older builds print no phase line: their phases come from the progress states' times.
  local ended
  ended=$(sed -n 's/.* run ended \([0-9.]*\) s after.*/\1/p' "$log")
  phases=$(sed -n 's/^phases: reuse \([0-9.]*\) download \([0-9.]*\) verify \([0-9.]*\) commit \([0-9.]*\) retire.*/\1 \2 \3 \4/p' "$log")
  if [ -z "$phases" ]; then
    phases=$(awk -v t="$eng" '$2 == "from" { at[$1] = $3 } END {
      d = at["downloading"]; v = at["verifying"]; i = ("fetching_binary" in at) ? at["fetching_binary"] : at["installing"];
      printf "%.3f %.3f %.3f %.3f", d, v - d, i - v, t - i }' "$log")
  fi
  # The process's end: its whole time less the time until update::run returned (measured from its
  # start where the build prints it, else from the check's start).
  local exit_s
  exit_s=$(echo "$secs - ${ended:-$eng}" | bc)
  phases="$phases $exit_s"
  echo "  $1: $secs s (update::run $eng s), peak RSS $rss KiB, served $sent bytes of the pack (load $(load))"
  set -- $phases
  echo "    phases: reuse $1 s, download $2 s, verify $3 s, commit $4 s, exit $5 s"
  sed -n 's/^update to .*; changed/    changed/p' "$log"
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

# The copy floor: as many bytes of the installed pack as the delta reuses, written with
# `dd conv=fsync` (read from the page cache, as the delta's reuse reads them); sets dd_secs.
copy_floor() {
  local start end
  start=$(now)
  dd if="$work/inst/game.kesp" of="$work/dd.out" bs=1M count=$(($1 / 1048576)) conv=fsync \
    status=none
  end=$(now)
  dd_secs=$(echo "$end - $start" | bc)
  echo "  dd conv=fsync of $(($1 / 1048576)) MiB of the installed pack: $dd_secs s (load $(load))"
  rm -f "$work/dd.out"
  sync
}

tsv="$work/runs.tsv"
cols=(first delta delta_cold first_link delta_link first_eng delta_eng cold_eng first_link_eng
  delta_link_eng rss_first rss_delta sent_delta sent_delta_link dd_floor first_phases
  delta_phases cold_phases first_link_phases delta_link_phases)
{
  printf 'run\tbuild\tload\tref\tref_sync\tzsync\tzsync_link\tsent_zsync\tsent_zsync_link'
  printf '\t%s' "${cols[@]}"
  printf '\n'
} >"$tsv"

# updates TAG: every update of one run with $ubin; appends its row to the table.
updates() {
  local tag=$1
  rm -rf "$work/inst"
  settle
  install "$tag-first" "$fast" "$fast_url" cdn-a "$work/inst"
  first=$secs first_eng=$eng rss_first=$rss first_phases=$phases
  settle
  install "$tag-delta" "$fast" "$fast_url" cdn-b "$work/inst"
  delta=$secs delta_eng=$eng sent_delta=$sent rss_delta=$rss delta_phases=$phases
  settle
  # The floor of the delta's copy, in the same state: the installed pack warm, nothing dirty.
  copy_floor "$reused"
  dd_floor=$dd_secs

  # Back to build A (the same 5% changed) with the installed pack out of the page cache.
  "$ubin" evict "$work/inst/game.kesp" | sed 's/^/  /'
  install "$tag-delta-cold" "$fast" "$fast_url" cdn-a "$work/inst"
  delta_cold=$secs cold_eng=$eng cold_phases=$phases
  settle
  if [ "$tag" = ours ]; then
    zsync_run zsync "$fast" "$fast_url" cdn-b B
    zsync=$secs sent_zsync=$sent
    settle
  fi

  rm -rf "$work/inst"
  sync
  install "$tag-first-link" "$slow" "$slow_url" cdn-a "$work/inst"
  first_link=$secs first_link_eng=$eng first_link_phases=$phases
  settle
  install "$tag-delta-link" "$slow" "$slow_url" cdn-b "$work/inst"
  delta_link=$secs delta_link_eng=$eng sent_delta_link=$sent delta_link_phases=$phases
  settle
  if [ "$tag" = ours ]; then
    zsync_run zsync-link "$slow" "$slow_url" cdn-a A
    zsync_link=$secs sent_zsync_link=$sent
    settle
  fi
  local row=("$run" "$tag" "$run_load" "$ref" "$ref_sync" "${zsync:-}" "${zsync_link:-}"
    "${sent_zsync:-}" "${sent_zsync_link:-}")
  local c
  for c in "${cols[@]}"; do row+=("${!c}"); done
  (IFS=$'\t'; echo "${row[*]}") >>"$tsv.part"
}

echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB memory; $(uptime)"
: >"$tsv.part"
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

  unset zsync zsync_link sent_zsync sent_zsync_link
  if [ -n "${BASELINE:-}" ] && [ $((run % 2)) = 0 ]; then
    ubin="$base_bin" updates base
    ubin="$bin" updates ours
  else
    ubin="$bin" updates ours
    if [ -n "${BASELINE:-}" ]; then ubin="$base_bin" updates base; fi
  fi
done
# The baseline's rows carry the run's references and zsync figures too.
python3 - "$tsv.part" >>"$tsv" <<'PY'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
by_run = {}
for r in rows:
    if r[1] == "ours":
        by_run[r[0]] = r
for r in rows:
    if r[1] != "ours":
        r[5:9] = by_run[r[0]][5:9]
    print("\t".join(r))
PY
rm -f "$tsv.part"
rm -rf "$work/inst"
settle

# Ratios per run, then min / median / max of each over the runs, per build.
python3 - "$tsv" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
f = lambda row, key: float(row[key])
ph = lambda row, key, i: float(row[key].split()[i])
figures = [
    ("first / (curl + b3sum)", lambda r: f(r, "first") / f(r, "ref")),
    ("first / (curl + sync + b3sum)", lambda r: f(r, "first") / f(r, "ref_sync")),
    ("delta / first", lambda r: f(r, "delta_eng") / f(r, "first_eng")),
    ("delta, cold cache / first", lambda r: f(r, "cold_eng") / f(r, "first_eng")),
    ("zsync / delta", lambda r: f(r, "zsync") / f(r, "delta")),
    ("1 Gbit/s: delta / first", lambda r: f(r, "delta_link_eng") / f(r, "first_link_eng")),
    ("1 Gbit/s: zsync / delta", lambda r: f(r, "zsync_link") / f(r, "delta_link")),
    ("processes: delta / first", lambda r: f(r, "delta") / f(r, "first")),
    ("processes: 1 Gbit/s d / f", lambda r: f(r, "delta_link") / f(r, "first_link")),
    ("delta reuse / dd floor", lambda r: ph(r, "delta_phases", 0) / f(r, "dd_floor")),
    ("dd conv=fsync floor, s", lambda r: f(r, "dd_floor")),
    ("curl + b3sum, s", lambda r: f(r, "ref")),
    ("curl + sync + b3sum, s", lambda r: f(r, "ref_sync")),
    ("first install, s", lambda r: f(r, "first")),
    ("delta, s", lambda r: f(r, "delta")),
    ("delta, cold cache, s", lambda r: f(r, "delta_cold")),
    ("1 Gbit/s: first install, s", lambda r: f(r, "first_link")),
    ("1 Gbit/s: delta, s", lambda r: f(r, "delta_link")),
    ("update::run, first install, s", lambda r: f(r, "first_eng")),
    ("update::run, delta, s", lambda r: f(r, "delta_eng")),
    ("update::run, 1 Gbit/s delta, s", lambda r: f(r, "delta_link_eng")),
    ("zsync, s", lambda r: f(r, "zsync")),
    ("zsync bytes / delta bytes", lambda r: f(r, "sent_zsync") / f(r, "sent_delta")),
    ("delta bytes", lambda r: f(r, "sent_delta")),
    ("peak RSS first install, MiB", lambda r: f(r, "rss_first") / 1024),
    ("peak RSS delta, MiB", lambda r: f(r, "rss_delta") / 1024),
    ("load average (1 min)", lambda r: f(r, "load")),
]
for kind in ("first", "delta", "cold", "first_link", "delta_link"):
    for i, phase in enumerate(("reuse", "download", "verify", "commit", "exit")):
        figures.append((f"{kind}: {phase}, s", lambda r, k=kind, i=i: ph(r, k + "_phases", i)))
builds = sorted({r["build"] for r in rows}, key=lambda b: b != "ours")
print(f"{'figure':34}" + "".join(f" {b + ' min':>10} {'median':>8} {'max':>8}" for b in builds)
      + f"   ({len(rows) // len(builds)} runs)")
for name, get in figures:
    line = f"{name:34}"
    for b in builds:
        v = [get(r) for r in rows if r["build"] == b]
        line += f" {min(v):10.3f} {statistics.median(v):8.3f} {max(v):8.3f}"
    print(line)
PY
