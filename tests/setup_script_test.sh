#!/usr/bin/env bash
# scripts/setup.sh against the apt layouts and users a real machine has: the one-line and
# the deb822 layouts, several URIs on a line, mirror+file: URIs, no sources at all; a user
# without root who needs nothing installed, one who needs sudo, one without sudo; and a
# failing step that must say what failed. Nothing is fetched: the only archive named is
# closed on purpose.
#
#   tests/setup_script_test.sh SETUP_SCRIPT STB_FOLDER
set -uo pipefail
setup_script=$1
stb_folder=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to run as another user"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: needs setpriv"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A checkout of the script with stb_image in place, as after a first set-up.
tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/build/deps/stb"
cp "$setup_script" "$tree/scripts/setup.sh"
cp "$stb_folder/stb_image.h" "$stb_folder/stb_image_write.h" "$tree/build/deps/stb/"
chmod -R a+rX "$tree"

codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release | tr -d '"')
[ -n "$codename" ] || codename=bookworm

# Makes an apt folder from "relative/path=content" pairs.
make_layout() {
    local dir="$work/apt-$1"
    shift
    mkdir -p "$dir/sources.list.d" "$dir/mirrors"
    local pair
    for pair in "$@"; do
        printf '%b' "${pair#*=}" > "$dir/${pair%%=*}"
    done
    echo "$dir"
}

check_mirror() {
    local name=$1 expected=$2 dir=$3 got status
    got=$(HALOFIX_APT_DIR="$dir" "$tree/scripts/setup.sh" --print-mirror 2>"$work/err")
    status=$?
    if [ "$expected" = "none" ]; then
        [ "$status" -eq 1 ] || fail "$name: status $status, expected 1"
        grep -q "no Debian archive found" "$work/err" || fail "$name: no clear message: $(cat "$work/err")"
    else
        [ "$status" -eq 0 ] || fail "$name: status $status: $(cat "$work/err")"
        [ "$got" = "$expected" ] || fail "$name: got '$got', expected '$expected'"
    fi
}

check_mirror "one-line layout only" "http://archive.example/debian" "$(make_layout one-line \
    "sources.list=deb [arch=amd64 signed-by=/k.gpg] http://repo.example/apt stable main\n# deb http://old.example/debian $codename main\ndeb http://archive.example/debian/ $codename main contrib\ndeb http://archive.example/debian-security $codename-security main\n")"
check_mirror "deb822, several URIs on a line" "http://a.example/debian" "$(make_layout several \
    "sources.list.d/debian.sources=Types: deb\nURIs: http://a.example/debian http://b.example/debian\nSuites: $codename $codename-updates\nComponents: main\n\nTypes: deb\nURIs: http://a.example/debian-security\nSuites: $codename-security\nComponents: main\n")"
check_mirror "deb822, mirror+file" "mirror+file:///etc/apt/mirrors/debian.list" "$(make_layout mirror-file \
    "sources.list.d/debian.sources=Types: deb\nURIs: mirror+file:///etc/apt/mirrors/debian.list\nSuites: $codename\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")"
check_mirror "disabled stanza and deb-src skipped" "http://c.example/debian" "$(make_layout disabled \
    "sources.list.d/a.sources=Types: deb\nURIs: http://off.example/debian\nSuites: $codename\nEnabled: no\n\nTypes: deb-src\nURIs: http://src.example/debian\nSuites: $codename\n" \
    "sources.list.d/b.list=deb http://c.example/debian $codename main\n")"
check_mirror "no sources at all" none "$(make_layout empty)"

# A user without root: sudo only to install, with the variable passed through env.
fake_bin="$work/fake-bin"
mkdir -p "$fake_bin"
cat > "$fake_bin/sudo" <<EOF
#!/bin/sh
echo "\$*" >> "$work/sudo.log"
EOF
chmod 755 "$fake_bin/sudo"
touch "$work/sudo.log"
chmod 666 "$work/sudo.log"
as_nobody() {
    setpriv --reuid=nobody --regid=nogroup --clear-groups env PATH="$1" HOME=/tmp "$tree/scripts/setup.sh" "${@:2}"
}

output=$(as_nobody "$fake_bin:$PATH" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "nothing to install, no root: status $status: $output"
[ ! -s "$work/sudo.log" ] || fail "nothing to install, yet sudo was called: $(cat "$work/sudo.log")"

output=$(as_nobody "$fake_bin:$PATH" halofix-test-no-such-package 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "install through sudo: status $status: $output"
grep -qx "env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends halofix-test-no-such-package" \
    "$work/sudo.log" || fail "install through sudo: sudo got: $(cat "$work/sudo.log")"

# The same without any sudo on the PATH.
no_sudo="$work/no-sudo-bin"
mkdir -p "$no_sudo"
for folder in /usr/local/bin /usr/bin /bin; do
    ln -s "$folder"/* "$no_sudo"/ 2>/dev/null  # the first folder's program wins, as on the PATH
done
rm -f "$no_sudo/sudo"
output=$(as_nobody "$no_sudo" halofix-test-no-such-package 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "no sudo: status $status, expected 1"
grep -q "installing halofix-test-no-such-package needs root" <<<"$output" || fail "no sudo: message: $output"

# A step that fails says which: here the archive cannot be reached.
rm -rf "$tree/build/deps/stb"
closed=$(make_layout closed "sources.list=deb http://127.0.0.1:9/debian $codename main\n")
output=$(HALOFIX_APT_DIR="$closed" "$tree/scripts/setup.sh" 2>&1)
status=$?
[ "$status" -ne 0 ] || fail "unreachable archive: status 0"
grep -q "^setup: failed (status [0-9]*) at line [0-9]*: apt-get .*update" <<<"$output" || fail "unreachable archive: $output"

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all set-up script cases passed"
