#!/usr/bin/env bash
# Memory and CPU of a running client: qmlinux against qmsim (service level 1, status server on)
# for a while, in a private network namespace, under /usr/bin/time -v; a browser-like load of a
# report a second runs beside it. Prints peak RSS, CPU seconds and the keepalives exchanged.
# Usage: bench/footprint.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-70}
if [[ -z "${QM_IN_NETNS:-}" ]]; then
    flag=-n; [[ $(id -u) -eq 0 ]] || flag=-rn
    QM_IN_NETNS=1 exec unshare $flag "$0" "$@"
fi
ip link set lo up 2>/dev/null || true
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cat > "$work/accounts.conf" <<'ACC'
[account bench]
password = bench
usertype = 1
domain = one.bench.example
domain = two.bench.example
ACC
cat > "$work/qm.conf" <<CONF
[settings]
szHost = 127.0.0.1
szServiceHost = 127.0.0.1:8080
szUserID = bench
szUserPWD = bench
nUserType = 1
bStartMiniHttp = 1
httproot = $PWD/webadmin

[log]
file = $work/qm.log
level = 1
CONF
"$build/qmsim" --accounts "$work/accounts.conf" --web 127.0.0.1:8080 --update 127.0.0.1:6060 \
    --log "$work/sim.log" &
for _ in $(seq 50); do grep -q '^.*ready' "$work/sim.log" 2>/dev/null && break; sleep 0.1; done

/usr/bin/time -v -o "$work/time.txt" "$build/qmlinux" -c "$work/qm.conf" >/dev/null 2>"$work/stderr" &
tpid=$!
end=$((SECONDS + secs))
while (( SECONDS < end )); do
    { exec 3<>/dev/tcp/127.0.0.1/6160 && printf 'GET /report HTTP/1.1\r\n\r\n' >&3 && exec 3>&-; } 2>/dev/null || true
    sleep 1
done
pkill -TERM -x qmlinux || true
wait "$tpid" 2>/dev/null || true

echo "qmlinux over ${secs}s (status page polled once a second):"
grep -E 'Maximum resident set size|User time|System time' "$work/time.txt" | sed 's/^\s*/  /'
echo "  keepalive replies: $(grep -c 'Keepalive response received' "$work/stderr" || true)"
echo "  logins: $(grep -c 'ExecuteUpdate OK' "$work/stderr" || true)"
