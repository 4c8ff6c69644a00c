#!/usr/bin/env bash
# Cross-builds the libraries the MIPS build links, from Debian's own sources,
# into a prefix inside the build directory: GoogleTest (the sources Debian's
# googletest package installs), Mini-XML, zlib and OpenSSL (apt-get source,
# newest version the archive holds). Nothing prebuilt is fetched and the system's apt
# configuration is left alone: the source lists live in a temporary directory.
#
# Usage: scripts/cross_deps.sh BUILD_DIR
# Result: BUILD_DIR/deps/prefix. A later run with the same script, toolchain
# file and compilers returns at once; remove BUILD_DIR/deps to rebuild.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }

source_dir=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$source_dir/cmake/mips-linux-gnu.cmake
build=$(realpath -m "$1")
deps=$build/deps
prefix=$deps/prefix
stamp=$prefix/.complete

# Same definitions as the project (64-bit time_t and off_t), taken from the
# toolchain file so that the two cannot drift apart.
defines=$(sed -n 's/^set(CPE_CROSS_DEFINES "\(.*\)")$/\1/p' "$toolchain")
[ -n "$defines" ] || { echo "no CPE_CROSS_DEFINES in $toolchain" >&2; exit 1; }
triplet=mips-linux-gnu

key=$( { cat "$0" "$toolchain"
         dpkg-query -W -f='${Package} ${Version}\n' googletest "g++-$triplet" "gcc-$triplet"; } |
       sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
    echo "cross dependencies: up to date in $prefix"
    exit 0
fi

echo "=== cross-building GoogleTest, Mini-XML, zlib and OpenSSL for $triplet into $prefix ==="
rm -rf "$deps"
mkdir -p "$deps/src" "$prefix"
jobs=$(nproc)

# --- sources: a private apt state holding deb-src twins of the machine's
# enabled entries -------------------------------------------------------------
apt_dir=$deps/apt
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: > "$apt_dir/sources.list"
found=0
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    if grep -Eq '^[[:space:]]*deb[[:space:]]' "$f"; then
        sed -En 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >> "$apt_dir/sources.list"
        found=1
    fi
done
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: every "Types:" line lists deb-src instead; stanzas
    # switched off with "Enabled: no" stay off.
    sed -E 's/^Types:.*$/Types: deb-src/' "$f" > "$apt_dir/parts/$(basename "$f")"
    found=1
done
[ "$found" -eq 1 ] || { echo "no apt source entries found under /etc/apt" >&2; exit 1; }

apt_opts=(-q -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
          -o "Dir::Etc::sourceparts=$apt_dir/parts"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache"
          -o "APT::Sandbox::User=$(id -un)")
apt-get "${apt_opts[@]}" update >/dev/null

# apt-get source PACKAGE, newest version first; an older one only when the
# archive does not serve the newest (mirrors lag behind their index).
fetch_source() {
    local package=$1 version
    local versions
    versions=$(apt-cache "${apt_opts[@]}" showsrc "$package" |
               sed -n 's/^Version: //p' | sort -u -r -V)
    [ -n "$versions" ] || { echo "no source package $package" >&2; return 1; }
    for version in $versions; do
        if (cd "$deps/src" && apt-get "${apt_opts[@]}" source "$package=$version" >"$deps/src/$package.log" 2>&1); then
            echo "source: $package $version"
            return 0
        fi
        echo "source: $package $version not served, trying an older one" >&2
    done
    cat "$deps/src/$package.log" >&2
    return 1
}
fetch_source mxml
fetch_source zlib
fetch_source openssl

# --- Mini-XML: the static library only (Debian's cross patch names a target
# that does not exist, so the full cross build fails) --------------------------
(
    cd "$deps/src"/mxml-*/
    ./configure -q --host="$triplet" --prefix="$prefix" --disable-shared \
        CC="$triplet-gcc" CFLAGS="-O2 -fPIC $defines" >/dev/null
    make -s -j "$jobs" libmxml.a >/dev/null
    install -D -m 644 libmxml.a "$prefix/lib/libmxml.a"
    install -D -m 644 mxml.h "$prefix/include/mxml.h"
    install -D -m 644 mxml.pc "$prefix/lib/pkgconfig/mxml.pc"
)

# --- zlib: static, position-independent (it ends up in the plug-in). zlib
# picks its large-file interface itself and offers both offset widths, so it
# takes no _FILE_OFFSET_BITS of ours -------------------------------------------
(
    cd "$deps/src"/zlib-*/
    CHOST=$triplet CC="$triplet-gcc" CFLAGS="-O2 -fPIC" ./configure --static --prefix="$prefix" >/dev/null
    make -s -j "$jobs" libz.a >/dev/null
    make -s install >/dev/null
)

# --- OpenSSL: libcrypto and libssl only, static and position-independent,
# without what the agent never uses (engines, loadable modules, old protocols
# and ciphers, the command-line program, tests and manuals), so that the
# compile stays short --------------------------------------------------------
(
    cd "$deps/src"/openssl-*/
    ./Configure linux-mips32 --prefix="$prefix" --libdir=lib --openssldir=/usr/lib/ssl \
        no-shared no-tests no-engine no-dso no-module no-legacy no-comp no-ssl3 no-dtls \
        no-srp no-psk no-srtp no-ct no-ocsp no-cms no-ts no-gost no-idea no-seed no-camellia \
        no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-rc2 no-rc4 no-md4 no-mdc2 no-bf no-cast \
        no-siphash no-async no-afalgeng no-ui-console \
        CC="$triplet-gcc" AR="$triplet-ar" RANLIB="$triplet-ranlib" \
        -fPIC $defines >/dev/null
    make -s -j "$jobs" build_libs >/dev/null
    make -s install_dev >/dev/null
)

# --- GoogleTest and GoogleMock from /usr/src/googletest ------------------------
cmake -S /usr/src/googletest -B "$deps/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCPE_CROSS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$deps/googletest" -j "$jobs" >/dev/null
cmake --install "$deps/googletest" >/dev/null

rm -rf "$deps/src" "$deps/googletest" "$apt_dir"
echo "$key" > "$stamp"
echo "cross dependencies: built in $prefix"
