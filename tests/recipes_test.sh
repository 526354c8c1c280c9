#!/usr/bin/env bash
# The build recipes of the documentation, taken out of its text (each code block after a
# "<!-- recipe: NAME -->" line in README.md or docs/*.md) and run as they stand, with the
# tool installed into an empty prefix and put first on PATH: make, ninja, CMake (a target,
# and the installed package's halofix_fix_textures with both generators), a CI check, a git
# pre-commit hook and the pre-commit framework's hooks. Each build goes through a first
# build, a build with nothing to do (no output rewritten), an input touched (nothing
# rewritten), an input edited (only its output rewritten), an output deleted (made
# again), with a name holding a space among the textures throughout.
#
#   tests/recipes_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/halofix-recipes.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
export PATH="$prefix/bin:$PATH"
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@localhost GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@localhost
export PRE_COMMIT_HOME="$work/pre-commit-home"
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The code block after "<!-- recipe: NAME -->": its indented lines, four blanks taken off.
recipe() {
    local text
    text=$(awk -v marker="<!-- recipe: $1 -->" '
        $0 == marker { found = 1; next }
        found == 1 && /^$/ { if (started) blank = blank "\n"; next }
        found == 1 && /^    / { printf "%s%s\n", blank, substr($0, 5); blank = ""; started = 1; next }
        found == 1 && started { exit }
    ' "$source_dir/README.md" "$source_dir"/docs/*.md 2>/dev/null)
    if [ -z "$text" ]; then
        echo "recipes_test: no recipe '$1' in README.md or docs/" >&2
        exit 1
    fi
    printf '%s\n' "$text"
}

# Writes a sprite: a disc of random colours, its transparent pixels random colours too
# (as a paint program leaves them), so that every fill changes them.
sprite() {
    mkdir -p "$(dirname "$1")"
    python3 - "$1" "$2" <<'EOF'
import random, struct, sys, zlib
path, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
w = h = 16
raw = b""
for y in range(h):
    raw += b"\0" + bytes(b for x in range(w) for b in (rng.randrange(256), rng.randrange(256), rng.randrange(256),
                                                     255 if (x - 7.5) ** 2 + (y - 7.5) ** 2 < 30 else 0))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(path, "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
              chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
EOF
}

make_art() {
    sprite "$1/a.png" 1
    sprite "$1/ui/b.png" 2
    sprite "$1/ui/with space.png" 3
    sprite "$1/fx/c.png" 4
}

# Each output file with its modification time and bytes' hash, the state file left out.
snapshot() {
    (cd "$1" && find . -type f ! -name .halofix-state -printf '%P\t%T@\t' -exec sh -c 'cksum < "$1"' sh {} \; | sort)
}

mtime() {
    if [ -e "$1" ]; then date -r "$1" +%s.%N; else echo missing; fi
}

# Runs a build through the steps; `build` is a command run in `project`; outputs land in
# `out`; OPTIONS are the tool's options the recipe gives, for the expected bytes; a
# CONSUMER (a file the build makes from the outputs) must be made again exactly when an
# output changed.
check_build() {
    local name=$1 project=$2 out=$3 build=$4 options=${5:-} consumer=${6:-}
    local before after made
    (cd "$project" && eval "$build") >"$work/log" 2>&1 || { fail "$name: first build"; cat "$work/log" >&2; return; }
    for input in a.png ui/b.png "ui/with space.png" fx/c.png; do
        # shellcheck disable=SC2086
        halofix -q $options "$project/art/$input" "$work/expected.png"
        if ! cmp -s "$work/expected.png" "$out/$input"; then
            fail "$name: $out/$input is not what a single run writes"
        fi
    done
    before=$(snapshot "$out")
    made=$(mtime "$project/$consumer")
    (cd "$project" && eval "$build") >"$work/log" 2>&1 || fail "$name: a build with nothing to do"
    [ "$(snapshot "$out")" = "$before" ] || fail "$name: a build with nothing to do rewrote outputs"
    sleep 0.01
    touch "$project/art/a.png"
    (cd "$project" && eval "$build") >"$work/log" 2>&1 || fail "$name: a build after a touch"
    [ "$(snapshot "$out")" = "$before" ] || fail "$name: a touched input's output was rewritten"
    if [ -n "$consumer" ] && [ "$(mtime "$project/$consumer")" != "$made" ]; then
        fail "$name: $consumer was made again though no output changed"
    fi
    sprite "$project/art/ui/b.png" 22
    (cd "$project" && eval "$build") >"$work/log" 2>&1 || fail "$name: a build after an edit"
    after=$(snapshot "$out")
    if [ -n "$consumer" ] && [ "$(mtime "$project/$consumer")" = "$made" ]; then
        fail "$name: $consumer was not made again after an output changed"
    fi
    made=$(mtime "$project/$consumer")
    if [ "$(diff <(echo "$before") <(echo "$after") | grep -c '^>')" != 1 ] ||
        ! grep -q '^ui/b.png'$'\t' <(diff <(echo "$before") <(echo "$after") | sed -n 's/^> //p'); then
        fail "$name: an edit did not rewrite exactly its output"
    fi
    sleep 0.01
    rm "$out/fx/c.png"
    (cd "$project" && eval "$build") >"$work/log" 2>&1 || fail "$name: a build after an output was deleted"
    [ -f "$out/fx/c.png" ] || fail "$name: a deleted output was not made again"
    [ "$(snapshot "$out" | grep -v '^fx/c.png'$'\t')" = "$(echo "$after" | grep -v '^fx/c.png'$'\t')" ] ||
        fail "$name: making a deleted output again rewrote others"
    if [ -n "$consumer" ] && [ "$(mtime "$project/$consumer")" = "$made" ]; then
        fail "$name: $consumer was not made again after an output was made again"
    fi
    echo "ok: $name"
}

new_project() {
    rm -rf "$work/project"
    mkdir -p "$work/project"
    make_art "$work/project/art"
}

# make and ninja, each recipe as the project's whole build file.
new_project
recipe make >"$work/project/Makefile"
check_build make "$work/project" "$work/project/build/art" "make build/art.tar" "" build/art.tar
new_project
recipe ninja >"$work/project/build.ninja"
check_build ninja "$work/project" "$work/project/build/art" "ninja" "" build/art.tar

# CMake: the target recipe, and the installed package's function, with both generators.
for generator in Ninja "Unix Makefiles"; do
    new_project
    { echo "cmake_minimum_required(VERSION 3.20)"; echo "project(game NONE)"; recipe cmake; } >"$work/project/CMakeLists.txt"
    cmake -S "$work/project" -B "$work/project/build" -G "$generator" >/dev/null
    check_build "cmake ($generator)" "$work/project" "$work/project/build/art" "cmake --build build"
    new_project
    { echo "cmake_minimum_required(VERSION 3.20)"; echo "project(game NONE)"; recipe cmake-package; } \
        >"$work/project/CMakeLists.txt"
    cmake -S "$work/project" -B "$work/project/build" -G "$generator" "-DCMAKE_PREFIX_PATH=$prefix" >/dev/null
    check_build "halofix_fix_textures ($generator)" "$work/project" "$work/project/build/art" "cmake --build build" \
        "-fill smooth"
    # A new texture is found at the next build (CONFIGURE_DEPENDS), and made; a texture
    # deleted takes its output with it (PRUNE).
    sprite "$work/project/art/new one.png" 9
    rm "$work/project/art/a.png"
    cmake --build "$work/project/build" >/dev/null 2>&1 || fail "halofix_fix_textures ($generator): a new texture"
    [ -f "$work/project/build/art/new one.png" ] || fail "halofix_fix_textures ($generator): a new texture not made"
    [ ! -e "$work/project/build/art/a.png" ] || fail "halofix_fix_textures ($generator): a deleted texture's output stays"
done

# The CI check: status 1 while a texture would change, 0 once they are fixed.
new_project
mkdir -p "$work/project/assets"
mv "$work/project/art" "$work/project/assets/textures"
ci_check=$(recipe ci-check)
status=0
(cd "$work/project" && eval "$ci_check") >"$work/out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "ci-check: status $status before the fix, not 1"
grep -q '^assets/textures/ui/with space.png would change: ' "$work/out" || fail "ci-check: the file is not named"
halofix -q -fill smooth -inplace "$work/project/assets/textures"
status=0
(cd "$work/project" && eval "$ci_check") >"$work/out" 2>&1 || status=$?
[ "$status" = 0 ] && [ ! -s "$work/out" ] || fail "ci-check: status $status or output after the fix: $(cat "$work/out")"
echo "ok: ci-check"

# The git hook: a commit of a texture with a halo is refused and the file named; fixed,
# it passes; a commit that deletes a texture passes.
new_project
repo="$work/project"
git -C "$repo" init -q
recipe git-hook >"$repo/.git/hooks/pre-commit"
chmod +x "$repo/.git/hooks/pre-commit"
git -C "$repo" add art
if git -C "$repo" commit -qm art >"$work/out" 2>&1; then
    fail "git-hook: a texture with a halo was committed"
fi
grep -q 'art/ui/with space.png would change' "$work/out" || fail "git-hook: the file is not named: $(cat "$work/out")"
halofix -q -fill smooth -inplace "$repo/art"
sprite "$repo/art/UPPER.PNG" 5
git -C "$repo" add art
if git -C "$repo" commit -qm art >"$work/out" 2>&1; then
    fail "git-hook: a .PNG texture with a halo was committed"
fi
grep -q 'art/UPPER.PNG would change' "$work/out" || fail "git-hook: the .PNG file is not named: $(cat "$work/out")"
halofix -q -fill smooth -inplace "$repo/art"
git -C "$repo" add art
git -C "$repo" commit -qm art >"$work/out" 2>&1 || fail "git-hook: fixed textures refused: $(cat "$work/out")"
git -C "$repo" rm -q art/a.png
git -C "$repo" commit -qm "delete" >"$work/out" 2>&1 || fail "git-hook: a deletion refused: $(cat "$work/out")"
echo "ok: git-hook"

# The pre-commit framework's hooks, from this repository, offline: try-repo takes the
# work tree as it is; the configuration recipe, pointed at this repository's commit, where
# the hooks file is committed.
if ! command -v pre-commit >/dev/null; then
    fail "pre-commit is not installed (scripts/setup.sh installs it)"
else
    new_project
    repo="$work/project"
    git -C "$repo" init -q
    git -C "$repo" add art
    status=0
    (cd "$repo" && pre-commit try-repo "$source_dir" halofix-check --all-files) >"$work/out" 2>&1 || status=$?
    [ "$status" = 1 ] && grep -q 'art/ui/with space.png would change' "$work/out" ||
        fail "pre-commit halofix-check: status $status: $(cat "$work/out")"
    status=0
    (cd "$repo" && pre-commit try-repo "$source_dir" halofix-fix --all-files) >"$work/out" 2>&1 || status=$?
    [ "$status" = 1 ] && grep -q 'files were modified by this hook' "$work/out" ||
        fail "pre-commit halofix-fix: status $status: $(cat "$work/out")"
    git -C "$repo" add art
    (cd "$repo" && pre-commit try-repo "$source_dir" halofix-check --all-files) >"$work/out" 2>&1 ||
        fail "pre-commit halofix-check after the fix: $(cat "$work/out")"
    if git -C "$source_dir" cat-file -e HEAD:.pre-commit-hooks.yaml 2>/dev/null; then
        rev=$(git -C "$source_dir" rev-parse HEAD)
        recipe pre-commit-config | sed -e "s|^\( *- repo:\).*|\1 $source_dir|" -e "s|^\( *rev:\).*|\1 $rev|" \
            >"$repo/.pre-commit-config.yaml"
        sprite "$repo/art/a.png" 31
        git -C "$repo" add art .pre-commit-config.yaml
        status=0
        (cd "$repo" && pre-commit run --all-files) >"$work/out" 2>&1 || status=$?
        [ "$status" = 1 ] && grep -q 'art/a.png would change' "$work/out" ||
            fail "pre-commit-config: status $status: $(cat "$work/out")"
    fi
    echo "ok: pre-commit"
fi

if [ "$failures" -gt 0 ]; then
    echo "recipes: $failures failed" >&2
    exit 1
fi
echo "recipes: all passed"
