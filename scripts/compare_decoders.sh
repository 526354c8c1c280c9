#!/usr/bin/env bash
# Compares the fast PNG decode path with stb_image, byte for byte (pixels, size, channel
# count; from memory and from the file), on libpng's own test images and on every PNG
# file of the benchmark art, and prints the counts for each: files the fast path took,
# files it left to stb_image, and files where the two differ (listed; there should be
# none). Other folders may be given instead.
#
#   scripts/compare_decoders.sh [FOLDER...]
#
# libpng's images come from Debian's libpng1.6 source package, fetched with apt into
# build/png-suite through a private sources list, lists and cache (the system's apt state
# is left as it is); the art comes from bench/fetch_art.sh. Nothing of either is committed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh dpkg-dev >/dev/null

folders=("$@")
if [ ${#folders[@]} -eq 0 ]; then
    suite="$root/build/png-suite"
    if [ ! -d "$suite/source" ]; then
        mirror=$(scripts/setup.sh --print-mirror)
        codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release | tr -d '"')
        work=$(mktemp -d)
        trap 'rm -rf "$work"' EXIT
        mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/source"
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $codename main" \
            > "$work/sources.list"
        apt_opts=(
            -o "Dir::Etc::SourceList=$work/sources.list"
            -o "Dir::Etc::SourceParts=$work/none"
            -o "Dir::State::Lists=$work/lists"
            -o "Dir::Cache=$work/cache"
            -o "Dir::Cache::pkgcache="
            -o "Dir::Cache::srcpkgcache="
            -o "APT::Sandbox::User=$(id -un)"
        )
        echo "compare_decoders: fetching libpng1.6's source package ($codename) from $mirror"
        apt-get "${apt_opts[@]}" -qq --error-on=any update
        (cd "$work/source" && apt-get "${apt_opts[@]}" -qq source --download-only libpng1.6)
        # apt checked the files against the archive's signed index; the maintainer's own
        # signature on the .dsc needs a keyring that may not be installed.
        (cd "$work/source" && dpkg-source --no-check -x ./*.dsc unpacked >/dev/null)
        mkdir -p "$suite"
        rm -rf "$suite/source"
        mv "$work/source/unpacked" "$suite/source"
    fi
    art=$(bench/fetch_art.sh)
    folders=("$suite/source" "$art/supertux-data" "$art/pingus-data" "$art/neverball-data"
             "$art/frozen-bubble-data" "$art/teeworlds-data")
fi

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DHALOFIX_TESTS=ON >/dev/null
cmake --build build/release --target halofix_compare_decoders -j "$(nproc)" >/dev/null
status=0
for folder in "${folders[@]}"; do
    printf '%s: ' "${folder#"$root"/}"
    build/release/tests/halofix_compare_decoders "$folder" || status=1
done
exit "$status"
