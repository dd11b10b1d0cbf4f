#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and this machine lacks.
# A second run finds everything in place and returns at once.
set -euo pipefail

need=(g++ cmake make pkg-config libevent-dev liburing-dev libssl-dev libgtest-dev python3 python3-websockets iproute2 util-linux)
if [ "${1:-}" = "--test" ]; then
    need+=(clang-format chromium firefox-esr haproxy openssl prometheus)
    # The machine's own Node.js may come from elsewhere with npm inside; Debian's needs both.
    command -v node >/dev/null || need+=(nodejs)
    command -v npm >/dev/null || need+=(npm)
fi

missing=()
for p in "${need[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

