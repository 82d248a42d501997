#!/usr/bin/env bash
# An nginx for the benchmarks: one worker per core (the test fixture's single worker is the
# limit of every client on loopback), each worker with its own listening socket, sendfile, and
# an optional rate limit per request, which with keep-alive and one request at a time per
# connection is a limit per connection.
#
#   bench/bench_nginx.sh start WORK_DIR ROOT [RATE]   # prints the base URL
#   bench/bench_nginx.sh stop WORK_DIR
#   bench/bench_nginx.sh sent WORK_DIR [PATTERN]      # body bytes and requests so far
#
# RATE is in bytes per second (nginx `limit_rate`), 0 or absent for none. The access log
# ("access.log" in WORK_DIR) holds one line per request: method, path, status, body bytes;
# `sent` sums the body bytes of the lines whose path matches PATTERN (an awk regex).
set -euo pipefail

cmd="$1"
work="$(realpath -m "$2")"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

case "$cmd" in
start)
  root="$(realpath "$3")"
  rate="${4:-0}"
  mkdir -p "$work"
  port="$(free_port)"
  {
    # As root, nginx would hand the workers to "nobody", who may not read the files.
    [ "$(id -u)" = 0 ] && echo "user root root;"
    echo "daemon on;"
    echo "worker_processes $(nproc);"
    echo "pid \"$work/nginx.pid\";"
    echo "error_log \"$work/error.log\" warn;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  log_format bench '\$request_method \$uri \$status \$body_bytes_sent';"
    echo "  access_log \"$work/access.log\" bench;"
    for kind in client_body proxy fastcgi uwsgi scgi; do
      echo "  ${kind}_temp_path \"$work/$kind\";"
    done
    echo "  default_type application/octet-stream;"
    # A bounded chunk per sendfile call keeps a rate-limited connection's sending smooth.
    echo "  sendfile on; tcp_nopush on; sendfile_max_chunk 512k;"
    echo "  keepalive_requests 100000;"
    echo "  server {"
    echo "    listen 127.0.0.1:$port reuseport;"
    echo "    root \"$root\";"
    echo "    location / { limit_rate $rate; }"
    echo "  }"
    echo "}"
  } >"$work/nginx.conf"
  : >"$work/access.log"
  /usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log"
  # Wait until it answers.
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then break; fi
    sleep 0.05
  done
  : >"$work/access.log"
  echo "http://127.0.0.1:$port"
  ;;
stop)
  if [ -f "$work/nginx.pid" ]; then
    pid="$(cat "$work/nginx.pid")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  ;;
sent)
  pattern="${3:-.}"
  awk -v p="$pattern" '$2 ~ p { bytes += $4; n += 1 } END { printf "%d %d\n", bytes, n }' \
    "$work/access.log"
  ;;
*)
  echo "usage: bench_nginx.sh start WORK_DIR ROOT [RATE] | stop WORK_DIR | sent WORK_DIR [PATTERN]" >&2
  exit 2
  ;;
esac
