#!/usr/bin/env bash
# Starts PROGRAM in a private network namespace and fetches one file through it with curl.
# Usage: tests/interop/one_request.sh PROGRAM
set -euo pipefail
program=$1

if [ "${ONE_REQUEST_NAMESPACE:-}" != 1 ]; then
  ONE_REQUEST_NAMESPACE=1 exec unshare --net "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c 1000003 /dev/urandom >"$work/file"
python3 -m http.server --bind 127.0.0.1 --directory "$work" 8080 >/dev/null 2>&1 &
pids+=($!)
"$program" >"$work/stdout" 2>"$work/stderr" &
pids+=($!)

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 100); do
  listening 8080 && listening 1080 && break
  sleep 0.1
done
[ "$(cat "$work/stdout")" = "127.0.0.1:1080 " ] || { echo "start line: $(cat "$work/stdout")" >&2; exit 1; }
curl -sS --max-time 10 --socks5-hostname 127.0.0.1:1080 -o "$work/fetched" http://localhost:8080/file
cmp "$work/file" "$work/fetched"
[ ! -s "$work/stderr" ] || { echo "the proxy logged: $(cat "$work/stderr")" >&2; exit 1; }
echo "served one request: $(wc -c <"$work/fetched") bytes through $program"
