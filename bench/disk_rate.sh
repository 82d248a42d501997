#!/usr/bin/env bash
# Samples a block device's read and write rates from /proc/diskstats, to see while a benchmark
# runs whether it waits for the disk. Counts every process's I/O on the device.
#
#   bench/disk_rate.sh [DEVICE] [INTERVAL_S] [SAMPLES]    # default vda 0.25 80
set -euo pipefail
dev="${1:-vda}"
interval="${2:-0.25}"
samples="${3:-80}"
sectors() { awk -v d="$dev" '$3 == d { print $6, $10 }' /proc/diskstats; }
read -r r0 w0 < <(sectors)
t0=$(date +%s.%N)
start=$t0
for _ in $(seq 1 "$samples"); do
  sleep "$interval"
  read -r r1 w1 < <(sectors)
  t1=$(date +%s.%N)
  echo "$t0 $t1 $r0 $r1 $w0 $w1 $start" |
    awk '{ dt = $2 - $1; printf "%6.2f s  read %7.1f MB/s  write %7.1f MB/s\n", $2 - $7, ($4 - $3) * 512 / dt / 1e6, ($6 - $5) * 512 / dt / 1e6 }'
  r0=$r1 w0=$w1 t0=$t1
done
