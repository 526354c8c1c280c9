#!/usr/bin/env bash
# Builds the Debian package: the tool, its manual page, libhalofix (shared and static, the
# header, the CMake package and halofix.pc) and the Python module, installed under /usr.
# Prints the package's path; install it with: sudo apt install ./<that path>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh dpkg-dev file >/dev/null
build=build/deb
# Linked dynamically against Debian's libraries, as distribution packages are, so that
# their security updates reach the tool too.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DHALOFIX_TESTS=OFF \
    -DHALOFIX_STATIC_LIBS=OFF -DHALOFIX_GZIP_MANUAL=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
ls "$root/$build"/halofix_*.deb
