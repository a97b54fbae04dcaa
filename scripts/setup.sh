#!/usr/bin/env bash
# Installs the Debian packages that building and testing qmlinux need, when they are missing.
# Usage: scripts/setup.sh [--full]   (--full adds the fuzzing, benchmark and browser-test tools)
set -euo pipefail

pkgs=(g++ make cmake pkg-config libtinyxml-dev libgtest-dev util-linux iproute2 procps dpkg-dev)
if [[ "${1:-}" == "--full" ]]; then
    pkgs+=(clang libclang-rt-14-dev libbenchmark-dev wrk nginx-light chromium time)
fi

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
    sudo=()
elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
else
    echo "These packages are missing and there is no sudo: ${missing[*]}" >&2
    echo "Ask an administrator to run: apt-get install ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq </dev/null || true
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
