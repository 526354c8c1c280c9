#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh: lintian must be clean), then installs
# and purges each one alone, as a user would with apt, and checks what it gives:
#   libhalofix1      the shared library, registered with the loader; a C program runs on it
#   libhalofix-dev   C and C++ programs built with CMake and pkg-config, shared and static
#                    (tests/consumer_test.cmake against /usr)
#   python3-halofix  the module, imported by Debian's python3 from outside the sources
#   halofix          the tool and its manual page
# The library's packages must not bring in Python. After each purge nothing of the
# package may remain. Needs root, or a user who may use sudo.
#   scripts/test_packages.sh [--built]   # --built: the packages already in build/deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_get() {
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@" >/dev/null
}

if [ "${1:-}" != --built ]; then
    scripts/package.sh >/dev/null
fi
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb() { ls "$root"/build/deb/"$1"_*_"$arch".deb; }
installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }
packages=(libhalofix1 libhalofix-dev python3-halofix halofix)
work=$(mktemp -d)
# However the script ends, none of the packages stays installed.
cleanup() {
    local package
    for package in "${packages[@]}"; do
        if installed "$package"; then apt_get purge "$package" || true; fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
sample=$root/samples/leaf.png

fail() {
    echo "test_packages: $*" >&2
    exit 1
}

# Every package of ours off the machine first, so that each test starts from none.
for package in "${packages[@]}"; do
    if installed "$package"; then apt_get purge "$package"; fi
done

# Installs the package files named (the first is the one under test), runs the check, then
# purges them and checks that no file of theirs is left.
passed=0
with_installed() {
    local check=$1 files=() names=() name
    shift
    for name in "$@"; do
        files+=("$(deb "$name")")
        names+=("$name")
    done
    echo "== $1 alone"
    apt_get install --no-install-recommends "${files[@]}"
    for name in "${names[@]}"; do installed "$name" || fail "$name did not install"; done
    dpkg-query -L "${names[@]}" | while IFS= read -r path; do [ -d "$path" ] || echo "$path"; done >"$work/files"
    "$check"
    apt_get purge "${names[@]}"
    local status
    for name in "${names[@]}"; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || echo not-installed)
        [ "$status" = not-installed ] || fail "$name is $status after its purge"
    done
    while IFS= read -r path; do
        [ ! -e "$path" ] || fail "$path is still there after the purge"
    done <"$work/files"
    passed=$((passed + 1))
}

# What a package needs, down to the last dependency, must hold no Python.
no_python_needed() {
    local closure
    closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances "$1" | grep -v '^ ' | sort -u)
    grep -qx libc6 <<<"$closure" || fail "apt-cache does not know what $1 needs"
    if grep -q '^python' <<<"$closure"; then
        fail "$1 needs Python: $(grep '^python' <<<"$closure" | tr '\n' ' ')"
    fi
}

check_library() {
    no_python_needed libhalofix1
    /sbin/ldconfig -p | grep -q "libhalofix.so.1 .*=> .*/lib/$multiarch/libhalofix.so.1$" ||
        fail "the loader does not know libhalofix.so.1"
    # A program built against the installed library file (the header from the sources).
    cc -std=c99 -I include -o "$work/consumer" tests/consumer/consumer.c "/usr/lib/$multiarch/libhalofix.so.1"
    mkdir -p "$work/out"
    "$work/consumer" "$sample" "$work/out" || fail "a program linked with libhalofix.so.1 failed"
}

check_development_files() {
    no_python_needed libhalofix-dev
    cmake -DSOURCE_DIR="$root" -DPREFIX=/usr -DLIBDIR="lib/$multiarch" -DWORK="$work/consumer-test" \
        -DTOOL="$root/build/release/halofix" -DSAMPLE="$sample" -P tests/consumer_test.cmake
}

check_python_module() {
    (cd "$work" && /usr/bin/python3 - "$sample" "$work/module.png") <<'PYTHON'
import sys
import numpy as np
import halofix
assert halofix.__file__.startswith("/usr/lib/python3/dist-packages/"), halofix.__file__
pixels, channels = halofix.decode(sys.argv[1])
halofix.dilate(pixels, radius=4)
halofix.process_file(sys.argv[1], sys.argv[2], radius=4)
assert open(sys.argv[2], "rb").read()[:8] == b"\x89PNG\r\n\x1a\n"
PYTHON
}

check_tool() {
    [ "$(/usr/bin/halofix --version)" = "halofix v$(dpkg-parsechangelog -l debian/changelog -S Version)" ] ||
        fail "halofix --version answers $(/usr/bin/halofix --version)"
    [ -f /usr/share/man/man1/halofix.1.gz ] || fail "no manual page"
    /usr/bin/halofix -q -radius 4 "$sample" "$work/tool.png" >/dev/null
    "$root/build/release/halofix" -q -radius 4 "$sample" "$work/built.png" >/dev/null
    cmp -s "$work/tool.png" "$work/built.png" || fail "the packaged tool writes other bytes than the build's"
}

with_installed check_library libhalofix1
with_installed check_development_files libhalofix-dev libhalofix1
with_installed check_python_module python3-halofix
with_installed check_tool halofix
echo "packages: $passed passed, 0 failed"
