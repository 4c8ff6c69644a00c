#!/usr/bin/env bash
# Installs the Debian packages a task needs, when they are missing.
#
#   scripts/deps.sh [--for build|test] [--dry-run] [extra-package...]
#
#   --for build   what building the programs and running the demo need
#   --for test    (the default) that, the test libraries, and the peers the
#                 tests start themselves on loopback: curl (the ACS's HTTP
#                 client), coturn and stun-server (two STUN servers), lighttpd (the file server
#                 of the transfer tests), openssl (certificates, TLS server);
#                 for the package tests (tests/package/) dpkg-dev
#                 (dpkg-shlibdeps), lintian, systemd (systemd-analyze;
#                 nothing is started) and strace (the unit's system-call
#                 filter)
#   --dry-run     only show what apt-get would install (apt-get -s)
#
# Packages come without their recommendations, and no service of theirs is
# started or enabled: during the installation a policy-rc.d forbids every
# service action, and the services the new packages bring are disabled
# afterwards (the tests start their own instances; on a systemd host lighttpd
# would otherwise serve port 80 from then on).
set -euo pipefail

set_name=test dry_run=0
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --for)
            [ $# -ge 2 ] || { echo "--for needs build or test" >&2; exit 2; }
            set_name=$2; shift 2 ;;
        --dry-run) dry_run=1; shift ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
        -*) echo "unknown option: $1 (see $0 --help)" >&2; exit 2 ;;
        *) extra+=("$1"); shift ;;
    esac
done

build_packages=(g++ cmake ninja-build pkg-config libmxml-dev libssl-dev zlib1g-dev python3)
case "$set_name" in
    build) packages=("${build_packages[@]}") ;;
    test) packages=("${build_packages[@]}" libgtest-dev libgmock-dev libbenchmark-dev
                    curl coturn stun-server lighttpd openssl dpkg-dev lintian systemd strace) ;;
    *) echo "--for takes build or test, not $set_name" >&2; exit 2 ;;
esac
packages+=("${extra[@]}")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$dry_run" = 1 ]; then
    echo "Missing: ${missing[*]}"
    apt-get -s install --no-install-recommends "${missing[@]}" | sed -n 's/^Inst \([^ ]*\) .*/\1/p' | sort
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

# No service starts while the packages are installed: invoke-rc.d asks
# policy-rc.d, and 101 means "action forbidden". A policy the machine has
# already is put back afterwards.
policy=/usr/sbin/policy-rc.d
saved=""
if [ -e "$policy" ]; then
    saved=$(mktemp)
    "${sudo_cmd[@]}" cp -p "$policy" "$saved"
fi
restore_policy() {
    if [ -n "$saved" ]; then
        "${sudo_cmd[@]}" mv -f "$saved" "$policy"
    else
        "${sudo_cmd[@]}" rm -f "$policy"
    fi
}
trap restore_policy EXIT
printf '#!/bin/sh\n# scripts/deps.sh: no service starts while packages are installed\nexit 101\n' |
    "${sudo_cmd[@]}" tee "$policy" >/dev/null
"${sudo_cmd[@]}" chmod 755 "$policy"

installed() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | sed -n 's/^ii *//p' | sort; }
before=$(installed)
"${sudo_cmd[@]}" apt-get update -qq || true
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The maintainer scripts of the new packages (dependencies included) enabled
# their services for the next boot: disable them again, systemd units and
# init scripts alike.
for p in $(comm -13 <(echo "$before") <(installed)); do
    names=()
    for f in $(dpkg -L "$p" 2>/dev/null | grep -E '^(/usr)?/lib/systemd/system/[^/]+\.service$|^/etc/init\.d/[^/]+$' || true); do
        unit=${f##*/}
        case "$f" in
            */init.d/*)
                "${sudo_cmd[@]}" update-rc.d "$unit" disable >/dev/null 2>&1 || true ;;
            *)
                [[ "$unit" == *@.service ]] && continue
                if command -v deb-systemd-helper >/dev/null; then
                    "${sudo_cmd[@]}" deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
                fi
                "${sudo_cmd[@]}" systemctl disable "$unit" >/dev/null 2>&1 || true ;;
        esac
        unit=${unit%.service}
        [[ " ${names[*]} " == *" $unit "* ]] || names+=("$unit")
    done
    [ ${#names[@]} -eq 0 ] || echo "deps.sh: service ${names[*]} of $p is disabled and was not started"
done
