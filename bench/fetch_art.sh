#!/usr/bin/env bash
# Fetches real game art for the benchmarks: Debian's supertux-data, pingus-data,
# neverball-data, frozen-bubble-data and teeworlds-data packages, downloaded with apt
# and unpacked into build/bench-art/<package>/ (nothing of them is committed). Prints
# the folder. Safe to run again.
#
#   bench/fetch_art.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
art="$root/build/bench-art"
mkdir -p "$art/debs"
for package in supertux-data pingus-data neverball-data frozen-bubble-data teeworlds-data; do
    if [ ! -d "$art/$package" ]; then
        (cd "$art/debs" && apt-get download -qq "$package" 2>/dev/null) ||
            { echo "fetch_art: apt-get download $package failed (try: sudo apt-get update)" >&2; exit 1; }
        dpkg-deb -x "$art"/debs/"$package"_*.deb "$art/$package.partial"
        mv "$art/$package.partial" "$art/$package"
    fi
done
echo "$art"
