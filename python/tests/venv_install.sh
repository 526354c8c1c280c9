#!/usr/bin/env bash
# pip install ./python into a new virtual environment of each Python given, as a user
# would, then the installed package tried from outside the source tree (venv_smoke.py),
# then pip uninstall, which must take every file away.
#
#   python/tests/venv_install.sh WORK TOOL [PYTHON...]     # default PYTHON: /usr/bin/python3
#
# No package index is needed or asked (--no-index): the build backend needs nothing, and
# numpy comes from Debian. A virtual environment of Debian's own Python sees Debian's
# numpy through --system-site-packages. Another build of CPython of the version Debian's
# numpy was built for (3.11 on Debian 12) is given Debian's packages folder by a .pth file
# in its environment: numpy's compiled modules are built for that version's ABI, which
# every CPython build of it shares. Any other CPython gets no numpy, installs halofix
# without its dependency (--no-deps), and tries the compiled half alone.
set -euo pipefail
work=$1
tool=$2
shift 2
pythons=("$@")
[ ${#pythons[@]} -gt 0 ] || pythons=(/usr/bin/python3)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^#define HALOFIX_VERSION_STRING "\(.*\)"$/\1/p' "$source_dir/include/halofix.h")
sample="$source_dir/samples/leaf.png"
debian_numpy=$(/usr/bin/python3 -c 'import numpy, os; print(os.path.dirname(os.path.dirname(numpy.__file__)))' 2>/dev/null || true)
debian_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')

rm -rf "$work"
mkdir -p "$work"
"$tool" -q -radius 4 -compress fast "$sample" "$work/tool.png"
n=0
for python in "${pythons[@]}"; do
    n=$((n + 1))
    venv="$work/venv-$n"
    python_version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    echo "== $python (CPython $python_version)"
    deps=()
    if [ "$(readlink -f "$python")" = "$(readlink -f /usr/bin/python3)" ]; then
        "$python" -m venv --system-site-packages "$venv"
    else
        "$python" -m venv "$venv"
        site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
        if [ -n "$debian_numpy" ] && [ "$python_version" = "$debian_version" ]; then
            echo "$debian_numpy" > "$site/debian-packages.pth"
        else
            deps=(--no-deps)
        fi
    fi
    (cd "$work" && "$venv/bin/python" -m pip install --no-index "${deps[@]}" "$source_dir/python")
    (cd "$work" && "$venv/bin/python" "$source_dir/python/tests/venv_smoke.py" "$version" "$sample" "$work/tool.png")
    site_package=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')/halofix
    "$venv/bin/python" -m pip uninstall -y -q halofix
    if [ -e "$site_package" ] || "$venv/bin/python" -m pip show -q halofix 2>/dev/null; then
        echo "pip uninstall left halofix in $venv" >&2
        exit 1
    fi
done
echo "halofix installed, worked and uninstalled with pip in ${#pythons[@]} virtual environment(s)"
