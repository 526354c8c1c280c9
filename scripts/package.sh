#!/usr/bin/env bash
# Builds the Debian packages from debian/ into build/deb and checks each with lintian
# (no error or warning may remain):
#   libhalofix1      the shared library libhalofix.so.1
#   libhalofix-dev   the header, libhalofix.a, the CMake package, halofix.pc and halofix-static.pc
#   python3-halofix  the Python module, for Debian's python3
#   halofix          the tool and its manual page
# with -dbgsym packages of their debugging symbols. Prints the packages' paths; install
# any of them with: sudo apt install ./build/deb/NAME_VERSION_ARCH.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh dpkg-dev debhelper dh-python lintian >/dev/null
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
out=build/deb
tree=$out/halofix-$version

# dpkg-buildpackage writes its packages beside the tree it builds, so it builds a copy in
# build/deb: the sources as they stand (committed or not; what git ignores left out) and
# stb_image.h from build/deps/stb.
rm -rf "$out"
mkdir -p "$tree/build/deps"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
        tar --null -T - -cf - | tar -xf - -C "$tree"
else
    tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$tree"
fi
cp -r build/deps/stb "$tree/build/deps/"

# Built with the machine's cores; its log in build/deb/build.log.
if ! (cd "$tree" && dpkg-buildpackage -b -us -uc -J"$(nproc)") >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log" >&2
    echo "package: dpkg-buildpackage failed; the whole log is in $out/build.log" >&2
    exit 1
fi
rm -rf "$tree"

status=0
allow_root=()
[ "$(id -u)" -ne 0 ] || allow_root=(--allow-root)  # CI builds as root
for deb in "$out"/*.deb; do
    echo "== lintian $(basename "$deb")" >&2
    lintian "${allow_root[@]}" --fail-on error,warning "$deb" >&2 || status=1
done
[ "$status" -eq 0 ] || { echo "package: lintian reported errors or warnings" >&2; exit 1; }
ls "$root/$out"/*.deb
