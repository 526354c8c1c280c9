#!/usr/bin/env bash
# Installs what building halofix needs and puts a current stb_image into
# build/deps/stb. Safe to run again: it only does what is still missing.
#
#   scripts/setup.sh [extra Debian packages...]
#   scripts/setup.sh --print-mirror    # which Debian archive stb_image would come from
#
# Installing packages needs root, or a user who may use sudo; nothing else does.
set -euo pipefail
trap 'echo "setup: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
shopt -s nullglob

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
stb_dir="$deps/stb"
min_minor=28   # stb_image 2.28 fixed the hangs and crashes that older decoders have on tiny files
apt_dir=${HALOFIX_APT_DIR:-/etc/apt}

# Prints the URI of the Debian archive that apt is set up with: the first source of this
# release's own suite (bookworm, say), else the first whose path ends in /debian. Reads
# both layouts, one-line (sources.list, *.list) and deb822 (*.sources), with several
# URIs to a line and mirror+file: URIs, which apt itself resolves.
debian_archive() {
    local codename="" candidates mirror
    if [ -r /etc/os-release ]; then
        codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release | tr -d '"')
    fi
    local files=()
    [ -f "$apt_dir/sources.list" ] && files+=("$apt_dir/sources.list")
    files+=("$apt_dir"/sources.list.d/*.list "$apt_dir"/sources.list.d/*.sources)
    [ ${#files[@]} -gt 0 ] || return 0
    # Each source as "URI SUITE", one a line.
    candidates=$(awk '
        function flush(   n, m, a, b, u, s) {
            if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) !~ /^[ \t]*no/) {
                n = split(uris, u, /[ \t]+/)
                m = split(suites, s, /[ \t]+/)
                for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) if (u[a] != "" && s[b] != "") print u[a], s[b]
            }
            types = uris = suites = enabled = last = ""
        }
        FNR == 1 { flush() }
        FILENAME ~ /\.sources$/ {
            if ($0 ~ /^[ \t]*#/) next
            if ($0 ~ /^[ \t]*$/) { flush(); next }
            if ($0 ~ /^[ \t]/) { value = $0 } else {
                split($0, kv, ":"); last = tolower(kv[1]); value = substr($0, length(kv[1]) + 2)
            }
            if (last == "types") types = types " " value
            else if (last == "uris") uris = uris " " value
            else if (last == "suites") suites = suites " " value
            else if (last == "enabled") enabled = value
            next
        }
        {
            sub(/#.*/, "")
            if ($1 != "deb") next
            i = 2
            if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
            if (i + 1 <= NF) print $i, $(i + 1)
        }
        END { flush() }' "${files[@]}")
    mirror=$(awk -v codename="$codename" 'codename != "" && $2 == codename { print $1; exit }' <<<"$candidates")
    if [ -z "$mirror" ]; then
        mirror=$(awk '$1 ~ /\/debian\/?$/ { print $1; exit }' <<<"$candidates")
    fi
    printf '%s\n' "${mirror%/}"
}

if [ "${1:-}" = "--print-mirror" ]; then
    mirror=$(debian_archive)
    [ -n "$mirror" ] || { echo "setup: no Debian archive found in the apt sources under $apt_dir" >&2; exit 1; }
    echo "$mirror"
    exit 0
fi

packages=(g++ cmake make libpng-dev zlib1g-dev libdeflate-dev libgtest-dev libjpeg-dev pkg-config
          python3-dev pybind11-dev python3-numpy python3-pytest python3-pil "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || {
            echo "setup: installing ${missing[*]} needs root: run as root, or install sudo" >&2
            exit 1
        }
        sudo_cmd=(sudo)
    fi
    echo "setup: installing ${missing[*]}"
    # sudo resets the environment, so the variable goes through env to reach apt-get.
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

# Prints the minor version of an stb_image.h whose first line reads "stb_image - v2.NN", or nothing.
stb_minor() {
    if [ -f "$1" ]; then
        head -n 1 "$1" | sed -n 's/.*stb_image - v2\.\([0-9][0-9]*\).*/\1/p'
    fi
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
mirror=$(debian_archive)
if [ -z "$mirror" ]; then
    echo "setup: no Debian archive found in the apt sources under $apt_dir, so stb_image v2.$min_minor+" \
         "cannot be fetched; put stb_image.h and stb_image_write.h into $stb_dir yourself" >&2
    exit 1
fi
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
echo "setup: fetching stb_image from Debian's libstb-dev (trixie) at $mirror"
apt-get "${apt_opts[@]}" -qq --error-on=any update
(cd "$work" && apt-get "${apt_opts[@]}" -qq download libstb-dev/trixie)
dpkg-deb -x "$work"/libstb-dev_*.deb "$work/root"
cp "$work/root/usr/include/stb/stb_image.h" "$work/root/usr/include/stb/stb_image_write.h" "$stb_dir/"
have_current_stb "$stb_dir/stb_image.h" || { echo "setup: the fetched stb_image is older than v2.$min_minor" >&2; exit 1; }
echo "setup: stb_image v2.$(stb_minor "$stb_dir/stb_image.h") is in $stb_dir"
