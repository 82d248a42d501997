#!/usr/bin/env bash
# The ranged download of core_bench against nginx with one worker per core (bench_nginx.sh),
# with curl -o and six parallel curls to /dev/null as references in the same runs; then, for
# comparison, the same against the test fixture's nginx (one worker).
#
#   bench/core_bench.sh BUILD_DIR [WORK_DIR] [RUNS] [SIZE_MIB]
#
# BUILD_DIR is a Release build with the core_bench target built. WORK_DIR (default
# /tmp/kest-core-bench) keeps the object between runs (WORK_DIR/root/game.kesp).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bin="$(realpath "$1")/bench/core_bench"
work="$(realpath -m "${2:-/tmp/kest-core-bench}")"
runs="${3:-5}"
size="${4:-2048}"
mkdir -p "$work/root"
trap '"$here/bench_nginx.sh" stop "$work/nginx"' EXIT
url="$("$here/bench_nginx.sh" start "$work/nginx" "$work/root")"

echo "machine: $(nproc) cores; $(uptime)"
echo "== nginx, $(nproc) workers"
"$bin" --dir "$work" --size-mib "$size" --runs "$runs" --only fetch --url "$url"
echo "== the test fixture's nginx, 1 worker ($(uptime))"
"$bin" --dir "$work" --size-mib "$size" --runs "$runs" --only fetch
echo "($(uptime))"
