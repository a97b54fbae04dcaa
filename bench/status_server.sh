#!/usr/bin/env bash
# Load test of the status server: wrk against "/report" and "/index.html" on a running client,
# and against nginx serving the same index.html, in one run inside a private network namespace.
# Prints requests per second and latency percentiles of each, and the client/nginx ratios.
# Usage: bench/status_server.sh [build-dir] [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$(realpath -m "${1:-build}")
secs=${2:-10}
conns=${3:-10}

if [[ -z "${QM_BENCH_NETNS:-}" ]]; then
    for tool in wrk nginx unshare; do
        command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup.sh --full)" >&2; exit 1; }
    done
    [[ -x $build/qmlinux ]] || { echo "build $build first" >&2; exit 1; }
    if [[ $(id -u) -eq 0 ]]; then ns=(unshare -n); else ns=(unshare -rn); fi
    exec env QM_BENCH_NETNS=1 "${ns[@]}" "$0" "$@"
fi

ip link set lo up 2>/dev/null || ifconfig lo up
tmp=$(mktemp -d /tmp/qmbench.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/www"
cp -r "$repo/webadmin/." "$tmp/www/"
chmod -R a+rX "$tmp/www"

wait_port() {   # port: waits until something accepts on 127.0.0.1:port
    for _ in $(seq 1 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# The client, as a user would run it: in the foreground with the status site on and a web
# service that cannot be reached, so the main loop keeps retrying beside the server.
cat > "$tmp/qmlinux.conf" <<CONF
[settings]
szHost = 127.0.0.1
szServiceHost = 127.0.0.1:1
szUserID = bench
szUserPWD = bench
bStartMiniHttp = 1
httproot = $tmp/www
szWeblang = en

[log]
file = $tmp/qmlinux.log
level = 1
CONF
chmod 600 "$tmp/qmlinux.conf"
"$build/qmlinux" -c "$tmp/qmlinux.conf" >"$tmp/qmlinux.out" 2>&1 &
pids+=($!)
wait_port 6160 || { echo "the client's status server did not start" >&2; cat "$tmp/qmlinux.out" >&2; exit 1; }

mkdir -p "$tmp/nginx"
cat > "$tmp/nginx/nginx.conf" <<CONF
# Inside the namespace we are root (or mapped to it): keep the worker as that user.
user root root;
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:8080;
        root $tmp/www;
    }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=($!)
wait_port 8080 || { echo "nginx did not start" >&2; cat "$tmp/nginx/error.log" >&2; exit 1; }

# Runs wrk; prints "rps p50 p75 p90 p99" (latencies in ms).
measure() {
    local out
    out=$(wrk -t1 -c"$conns" -d"${secs}s" --latency "$1")
    awk '
        function ms(v) {
            if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
            if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
            if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
            return v
        }
        /^ +50%/ { p50 = ms($2) } /^ +75%/ { p75 = ms($2) }
        /^ +90%/ { p90 = ms($2) } /^ +99%/ { p99 = ms($2) }
        /^Requests\/sec:/ { rps = $2 }
        /Non-2xx|Socket errors/ { err = err " " $0 }
        END { printf "%s %s %s %s %s%s\n", rps, p50, p75, p90, p99, (err ? " ERRORS:" err : "") }
    ' <<<"$out"
}

# The answers must be the real ones before they are timed.
curl_like() { exec 3<>"/dev/tcp/127.0.0.1/$1"; printf 'GET %s HTTP/1.1\r\nHost: x\r\n\r\n' "$2" >&3; timeout 2 head -c 200 <&3; exec 3>&-; }
curl_like 6160 /report | grep -q 'Content-length' || { echo "/report does not answer" >&2; exit 1; }

echo "client: $build/qmlinux"
echo "wrk: 1 thread, $conns connections, ${secs}s each, loopback in a private network namespace"
printf '%-28s %12s %9s %9s %9s %9s\n' "target" "requests/s" "p50 ms" "p75 ms" "p90 ms" "p99 ms"
declare -A rps p50
for t in "client /report|http://127.0.0.1:6160/report" \
         "client /index.html|http://127.0.0.1:6160/index.html" \
         "nginx /index.html|http://127.0.0.1:8080/index.html"; do
    name=${t%%|*}
    read -r r a b c d rest < <(measure "${t#*|}")
    rps[$name]=$r
    p50[$name]=$a
    printf '%-28s %12s %9s %9s %9s %9s %s\n' "$name" "$r" "$a" "$b" "$c" "$d" "$rest"
done
awk -v c="${rps[client /index.html]}" -v n="${rps[nginx /index.html]}" \
    -v cl="${p50[client /index.html]}" -v nl="${p50[nginx /index.html]}" 'BEGIN {
    printf "ratio client/nginx on /index.html: requests/s %.2f, p50 latency %.2f\n", c / n, cl / nl }'
