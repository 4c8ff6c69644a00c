#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing. Usage: scripts/deps.sh [extra-package...]
set -euo pipefail

# curl and coturn are the real peers of the connection-request tests (the
# ACS's HTTP client, a STUN server); lighttpd is the file server of the
# transfer tests (Basic and Digest authentication, a CGI that keeps uploads);
# openssl makes the https tests' certificates and serves TLS (s_server).
# The package tests (tests/package/) build the .deb (dpkg-dev: dpkg-shlibdeps)
# and check it with lintian, the units with systemd-analyze (package systemd;
# nothing is started) and the unit's system-call filter with strace.
packages=(g++ cmake ninja-build pkg-config libmxml-dev libssl-dev libgtest-dev libgmock-dev
          libbenchmark-dev zlib1g-dev python3 curl coturn lighttpd openssl
          dpkg-dev lintian systemd strace "$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq || true
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
