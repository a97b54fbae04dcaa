#!/usr/bin/env bash
# The end-to-end demo: builds qmlinux and the service simulator, starts the simulator with a
# demo account on loopback and runs the client against it in the foreground.
# Open http://127.0.0.1:6160/ for the status page; Ctrl-C ends both and removes the demo files.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target qmlinux qmsim

taken() { ss -H -ln "$1" "sport = :$2" 2>/dev/null | grep -q .; }
for check in "-t 6060 update server (TCP)" "-u 6060 update server (UDP)" "-t 6160 status page"; do
    set -- $check
    if taken "$1" "$2"; then
        echo "qmlinux demo: port $2 is already in use (${*:3}); stop whatever uses it (ss -ltnup | grep :$2) and try again." >&2
        exit 1
    fi
done
webport=18080
while taken -t "$webport"; do webport=$((webport + 1)); done

work=$(mktemp -d /tmp/qmlinux-demo.XXXXXX)
sim_pid=""
client_pid=""
# Both programs run in the background (where a script's children ignore Ctrl-C), so that any
# end of the script, Ctrl-C or a kill, stops them here.
cleanup() {
    trap - INT TERM EXIT
    for pid in $client_pid $sim_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup INT TERM EXIT

cat > "$work/qmlinux.conf" <<CONF
[settings]
szHost = 127.0.0.1
szServiceHost = 127.0.0.1:$webport
szUserID = demo
szUserPWD = demo
szBindAddress = 0.0.0.0
nUserType = 1
bStartMiniHttp = 1
httproot = $root/webadmin
szWeblang = en

[log]
file = /dev/stderr
level = 1
CONF
chmod 600 "$work/qmlinux.conf"

build/qmsim --accounts tools/qmsim/demo-accounts.conf --web "127.0.0.1:$webport" \
    --update 127.0.0.1:6060 --log "$work/qmsim.log" &
sim_pid=$!
# The simulator logs "ready" once both services listen.
for _ in $(seq 100); do
    grep -q '^ready ' "$work/qmsim.log" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^ready ' "$work/qmsim.log" 2>/dev/null; then
    echo "qmlinux demo: the simulator did not start:" >&2
    cat "$work/qmsim.log" >&2 || true
    exit 1
fi

cat <<INFO
qmlinux demo: simulator on 127.0.0.1:$webport (web service) and 127.0.0.1:6060 (update server),
account "demo" with two domains, service level 1 (a keepalive about every 31 s).
Status page: http://127.0.0.1:6160/   Simulator log: $work/qmsim.log   Stop: Ctrl-C
INFO
build/qmlinux --config "$work/qmlinux.conf" &
client_pid=$!
wait "$client_pid"
