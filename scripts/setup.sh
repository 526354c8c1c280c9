#!/usr/bin/env bash
# Installs what building halofix needs and puts a current stb_image into
# build/deps/stb. Safe to run again: it only does what is still missing.
#
#   scripts/setup.sh [extra Debian packages...]
#   scripts/setup.sh --wasm [packages...]  # also emscripten, Node.js and the sources of zlib,
#                                          # libpng and libdeflate in build/deps/src
#   scripts/setup.sh --print-mirror        # which Debian archive stb_image would come from
#
# Installing packages needs root, or a user who may use sudo; nothing else does.
set -Eeuo pipefail  # -E: the trap below reports failures inside functions too
trap 'echo "setup: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
shopt -s nullglob

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
stb_dir="$deps/stb"
min_minor=28   # stb_image 2.28 fixed the hangs and crashes that older decoders have on tiny files
apt_dir=${HALOFIX_APT_DIR:-/etc/apt}

release_codename() {
    if [ -r /etc/os-release ]; then
        sed -n 's/^VERSION_CODENAME=//p' /etc/os-release | tr -d '"'
    fi
}

# Prints apt's binary package sources as "URI SUITE", one a line. Reads both layouts,
# one-line (sources.list, *.list) and deb822 (*.sources), with several URIs to a line and
# mirror+file: URIs, which apt itself resolves.
debian_sources() {
    local files=()
    [ -f "$apt_dir/sources.list" ] && files+=("$apt_dir/sources.list")
    files+=("$apt_dir"/sources.list.d/*.list "$apt_dir"/sources.list.d/*.sources)
    [ ${#files[@]} -gt 0 ] || return 0
    awk '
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
        END { flush() }' "${files[@]}"
}

# Prints the URI of the Debian archive that apt is set up with: the first source of this
# release's own suite (bookworm, say), else the first whose path ends in /debian.
debian_archive() {
    local codename candidates mirror
    codename=$(release_codename)
    candidates=$(debian_sources)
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
wasm=false
if [ "${1:-}" = "--wasm" ]; then
    wasm=true
    shift
fi

packages=(g++ cmake make libpng-dev zlib1g-dev libdeflate-dev libxxhash-dev libgtest-dev libjpeg-dev pkg-config
          python3-dev pybind11-dev python3-numpy python3-pytest python3-pil
          python3-venv  # the test that pip installs the module into a virtual environment
          git ninja-build pre-commit  # the tests run the README's build recipes with them
          # The tests start a Slurm cluster and a Dask cluster on this machine (the packages'
          # own services are not used: munged, slurmctld and slurmd get private settings).
          slurmctld slurmd slurm-client munge python3-distributed
          "$@")
if $wasm; then
    # emscripten's linker runs on Node.js and needs acorn; dpkg-dev unpacks source packages;
    # chromium is the browser that the page's tests drive.
    packages+=(emscripten node-acorn dpkg-dev chromium)
    # A machine may have Node.js from elsewhere, npm included; Debian's npm only goes
    # with Debian's nodejs.
    command -v npm >/dev/null || packages+=(nodejs npm)
fi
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
    # Another apt (unattended upgrades, a second set-up) may hold the lock for a while: wait.
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
        install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

# apt options that make it work on a private sources list, lists and cache in `work`, so
# that the system's own apt state is left untouched; what it fetches is still verified
# against Debian's archive keyring.
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
private_apt_options() {
    local work=$1
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
    apt_opts=(
        -o "Dir::Etc::SourceList=$work/sources.list"
        -o "Dir::Etc::SourceParts=$work/none"
        -o "Dir::State::Lists=$work/lists"
        -o "Dir::Cache=$work/cache"
        -o "Dir::Cache::pkgcache="
        -o "Dir::Cache::srcpkgcache="
        -o "APT::Sandbox::User=$(id -un)"
    )
}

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

fetch_stb() {
    if have_current_stb "$stb_dir/stb_image.h"; then
        return 0
    fi
    mkdir -p "$stb_dir"
    if have_current_stb /usr/include/stb/stb_image.h; then
        cp /usr/include/stb/stb_image.h /usr/include/stb/stb_image_write.h "$stb_dir/"
        echo "setup: using the system's stb_image v2.$(stb_minor "$stb_dir/stb_image.h")"
        return 0
    fi

    # This release's libstb-dev is too old, so take the header from the next Debian
    # release's package.
    local mirror
    mirror=$(debian_archive)
    if [ -z "$mirror" ]; then
        echo "setup: no Debian archive found in the apt sources under $apt_dir, so stb_image v2.$min_minor+" \
             "cannot be fetched; put stb_image.h and stb_image_write.h into $stb_dir yourself" >&2
        exit 1
    fi
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    private_apt_options "$work"
    echo "deb [signed-by=$keyring] $mirror trixie main" > "$work/sources.list"
    echo "setup: fetching stb_image from Debian's libstb-dev (trixie) at $mirror"
    apt-get "${apt_opts[@]}" -qq --error-on=any update
    (cd "$work" && apt-get "${apt_opts[@]}" -qq download libstb-dev/trixie)
    dpkg-deb -x "$work"/libstb-dev_*.deb "$work/root"
    cp "$work/root/usr/include/stb/stb_image.h" "$work/root/usr/include/stb/stb_image_write.h" "$stb_dir/"
    have_current_stb "$stb_dir/stb_image.h" || { echo "setup: the fetched stb_image is older than v2.$min_minor" >&2; exit 1; }
    echo "setup: stb_image v2.$(stb_minor "$stb_dir/stb_image.h") is in $stb_dir"
    rm -rf "$work"
    trap - EXIT
}

# The WebAssembly build compiles zlib, libpng and libdeflate from source: the source
# packages of the versions installed here, from the release's own archives (security
# updates included), so that its output is byte for byte the native library's. Where the
# archive no longer has the installed revision, the newest with the same upstream version
# is taken. Each lands in build/deps/src/NAME, with Debian's patches applied, and a
# VERSION file saying which.
fetch_wasm_sources() {
    local wanted=() binary source
    for binary in zlib1g libpng16-16 libdeflate0; do
        source=$(dpkg-query -W -f='${source:Package}=${source:Version}' "$binary")
        [ -f "$deps/src/${source%%=*}/VERSION" ] && [ "$(cat "$deps/src/${source%%=*}/VERSION")" = "$source" ] && continue
        wanted+=("$source")
    done
    [ ${#wanted[@]} -gt 0 ] || return 0

    local sources
    sources=$(debian_sources)
    if [ -z "$sources" ]; then
        echo "setup: no Debian archive found in the apt sources under $apt_dir, so the sources of" \
             "${wanted[*]} cannot be fetched" >&2
        exit 1
    fi
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    private_apt_options "$work"
    awk -v keyring="$keyring" '{ print "deb-src [signed-by=" keyring "] " $1 " " $2 " main" }' \
        <<<"$sources" > "$work/sources.list"
    echo "setup: fetching the sources of ${wanted[*]}"
    apt-get "${apt_opts[@]}" -qq update
    local name version upstream available candidates candidate fetched
    for source in "${wanted[@]}"; do
        name=${source%%=*}
        version=${source#*=}
        upstream=${version%-*}
        available=$(apt-cache "${apt_opts[@]}" showsrc "$name" | sed -n 's/^Version: //p')
        # The installed revision first, then the others of the same upstream version, newest
        # first; an archive may list a source that its pool no longer serves.
        candidates=$( (grep -xF "$version" <<<"$available" || true; { grep -F "$upstream-" <<<"$available" || true; } | sort -r -V) | awk '!seen[$0]++')
        fetched=""
        mkdir -p "$work/$name"
        for candidate in $candidates; do
            if (cd "$work/$name" && apt-get "${apt_opts[@]}" -qq source "$name=$candidate" >/dev/null 2>"$work/error"); then
                fetched=$candidate
                break
            fi
            rm -rf "${work:?}/$name"/*
        done
        if [ -z "$fetched" ]; then
            echo "setup: no source of $name $upstream could be fetched:" >&2
            cat "$work/error" >&2
            exit 1
        fi
        [ "$fetched" = "$version" ] || echo "setup: $name $version cannot be fetched; taking $fetched"
        rm -rf "${deps:?}/src/$name"
        mkdir -p "$deps/src"
        mv "$(find "$work/$name" -mindepth 1 -maxdepth 1 -type d | head -n 1)" "$deps/src/$name"
        echo "$source" > "$deps/src/$name/VERSION"  # what it stands for: the installed package
        echo "setup: $name $fetched is in $deps/src/$name"
    done
    rm -rf "$work"
    trap - EXIT
}

fetch_stb
if $wasm; then
    fetch_wasm_sources
fi
