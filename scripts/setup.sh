#!/usr/bin/env bash
# Installs what building halofix needs and puts a current stb_image into
# build/deps/stb. Safe to run again: it only does what is still missing.
#
#   scripts/setup.sh [extra Debian packages...]
#
# Runs as root, or as a user who may use sudo for apt-get.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
stb_dir="$deps/stb"
min_minor=28   # stb_image 2.28 fixed the hangs and crashes that older decoders have on tiny files

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: run as root or install sudo" >&2; exit 1; }
    sudo_cmd=(sudo)
fi

packages=(g++ cmake make libpng-dev zlib1g-dev libgtest-dev "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Prints the minor version of an stb_image.h whose first line reads "stb_image - v2.NN", or nothing.
stb_minor() {
    [ -f "$1" ] && head -n 1 "$1" | sed -n 's/.*stb_image - v2\.\([0-9][0-9]*\).*/\1/p'
}

have_current_stb() {
    local minor
    minor=$(stb_minor "$1")
    [ -n "$minor" ] && [ "$minor" -ge "$min_minor" ] && [ -f "$(dirname "$1")/stb_image_write.h" ]
}

if have_current_stb "$stb_dir/stb_image.h"; then
    exit 0
fi
mkdir -p "$stb_dir"
if have_current_stb /usr/include/stb/stb_image.h; then
    cp /usr/include/stb/stb_image.h /usr/include/stb/stb_image_write.h "$stb_dir/"
    echo "setup: using the system's stb_image v2.$(stb_minor "$stb_dir/stb_image.h")"
    exit 0
fi

# This release's libstb-dev is too old, so take the header from the next Debian release's
# package. apt works on a private sources list, lists and cache, so the system's own apt
# state is left untouched; the package is still verified against Debian's archive keyring.
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)\/*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
if [ -z "$mirror" ]; then
    mirror=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\/debian\)\/*[[:space:]].*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
fi
[ -n "$mirror" ] || { echo "setup: no Debian mirror found in the apt sources" >&2; exit 1; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
echo "deb [signed-by=$keyring] $mirror trixie main" > "$work/sources.list"
apt_opts=(
    -o "Dir::Etc::SourceList=$work/sources.list"
    -o "Dir::Etc::SourceParts=$work/none"
    -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache=$work/cache"
    -o "Dir::Cache::pkgcache="
    -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=$(id -un)"
)
echo "setup: fetching stb_image from Debian's libstb-dev (trixie)"
apt-get "${apt_opts[@]}" -qq update
(cd "$work" && apt-get "${apt_opts[@]}" -qq download libstb-dev/trixie)
dpkg-deb -x "$work"/libstb-dev_*.deb "$work/root"
cp "$work/root/usr/include/stb/stb_image.h" "$work/root/usr/include/stb/stb_image_write.h" "$stb_dir/"
have_current_stb "$stb_dir/stb_image.h" || { echo "setup: the fetched stb_image is older than v2.$min_minor" >&2; exit 1; }
echo "setup: stb_image v2.$(stb_minor "$stb_dir/stb_image.h") is in $stb_dir"
