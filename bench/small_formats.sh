#!/usr/bin/env bash
# What -compress small does to file sizes on real palette and grey art: Debian game-data
# packages (default: lbreakout2-data, whose PNG files are mostly palette and grey, and
# lincity-ng-data, mostly RGBA), downloaded with apt into build/bench-art/<package>/
# (nothing of them is committed). For each package, batch runs of the built tool on one
# thread, `-compress default -o` and `-compress small -o` (and, with BEFORE set to another
# build of halofix, that build's small), then:
#
# - totals against the input files and against default, and CPU time of each run;
# - each file's ratio to its input and to default (least, median, largest);
# - the colour types that small wrote;
# - the outputs larger than their input, and why: each input's own pixels, not dilated,
#   encoded at small through the Python module (HALOFIX_MODULE_DIR, default
#   build/release/python/module) show whether the encoder loses to the input file's own
#   compression or whether the dilation's new colours cost it (a palette art whose ring of
#   transparent pixels gains more than 256 colours can only be written as RGBA).
#
#   bench/small_formats.sh [PACKAGE...]
#   BEFORE=/path/to/old/halofix bench/small_formats.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(lbreakout2-data lincity-ng-data)
build=${BUILD:-build/release}
module=${HALOFIX_MODULE_DIR:-$build/python/module}
cmake --build "$build" --target halofix halofix_python -j 2 >/dev/null
tool=$build/halofix
art="$root/build/bench-art"
mkdir -p "$art/debs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CPU seconds (user + system) of a command.
cpu_of() {
    /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null
    awk '{ printf "%.2f", $1 + $2 }' "$work/time"
}

for package in "${packages[@]}"; do
    if [ ! -d "$art/$package" ]; then
        (cd "$art/debs" && apt-get download -qq "$package" 2>/dev/null) ||
            { echo "small_formats: apt-get download $package failed (try: apt-get update)" >&2; exit 1; }
        dpkg-deb -x "$art"/debs/"$package"_*.deb "$art/$package.partial"
        mv "$art/$package.partial" "$art/$package"
    fi
    # Only the PNG files, in a tree of their own, so that every output has its input.
    rm -rf "$work/in" "$work/default" "$work/small" "$work/before"
    mkdir -p "$work/in"
    (cd "$art/$package" && find . -iname '*.png' -type f -print0 | tar --null -T - -cf -) | tar -C "$work/in" -xf -
    echo "== $package: $(find "$work/in" -type f | wc -l) PNG files"
    echo "CPU, -j 1: default $(cpu_of "$tool" -q -j 1 -compress default -o "$work/default" "$work/in") s," \
         "small $(cpu_of "$tool" -q -j 1 -compress small -o "$work/small" "$work/in") s" \
         "${BEFORE:+, small before $(cpu_of "$BEFORE" -q -j 1 -compress small -o "$work/before" "$work/in") s}"
    PYTHONPATH="$module" /usr/bin/python3 - "$work" <<'EOF'
import os, statistics, struct, sys
import numpy as np
from PIL import Image
import halofix

work = sys.argv[1]
kinds = {0: "grey", 2: "RGB", 3: "palette", 4: "grey+alpha", 6: "RGBA"}

def layout(path):
    with open(path, "rb") as f:
        head = f.read(29)
    depth, colour = head[24], head[25]
    return f"{kinds.get(colour, colour)} {depth}"

rows = []
for folder, _, names in os.walk(os.path.join(work, "in")):
    for name in names:
        path = os.path.join(folder, name)
        rel = os.path.relpath(path, os.path.join(work, "in"))
        out = os.path.splitext(rel)[0] + ".png"
        sizes = {"in": os.path.getsize(path)}
        for level in ("default", "small", "before"):
            p = os.path.join(work, level, out)
            if os.path.exists(p):
                sizes[level] = os.path.getsize(p)
        if "small" in sizes:
            rows.append((rel, path, os.path.join(work, "small", out), sizes))

def ratios(key, against):
    return [r[3][key] / r[3][against] for r in rows if key in r[3] and against in r[3]]

def summary(values):
    return f"{min(values):.3f} / {statistics.median(values):.3f} / {max(values):.3f}"

total = {k: sum(r[3].get(k, 0) for r in rows) for k in ("in", "default", "small", "before")}
print(f"files {len(rows)}; bytes: input {total['in']}, default {total['default']}, small {total['small']}"
      + (f", small before {total['before']}" if total["before"] else ""))
print(f"total small / input {total['small'] / total['in']:.3f}, small / default {total['small'] / total['default']:.3f}"
      + (f", small / small before {total['small'] / total['before']:.3f}" if total["before"] else "")
      + f", default / input {total['default'] / total['in']:.3f}")
print("per file (least / median / largest): small / input", summary(ratios("small", "in")),
      "; small / default", summary(ratios("small", "default")),
      "; default / input", summary(ratios("default", "in")))
if total["before"]:
    print("per file: small before / input", summary(ratios("before", "in")),
          f"; larger than input before: {sum(1 for v in ratios('before', 'in') if v > 1)}")
written = {}
for r in rows:
    key = layout(r[2])
    written[key] = written.get(key, 0) + 1
print("small wrote:", ", ".join(f"{k}: {v}" for k, v in sorted(written.items(), key=lambda kv: -kv[1])))
inputs = {}
for r in rows:
    key = layout(r[1])
    inputs[key] = inputs.get(key, 0) + 1
print("inputs were:", ", ".join(f"{k}: {v}" for k, v in sorted(inputs.items(), key=lambda kv: -kv[1])))

larger = [r for r in rows if r[3]["small"] > r[3]["in"]]
print(f"small larger than its input: {len(larger)} of {len(rows)}"
      f" ({sum(r[3]['small'] - r[3]['in'] for r in larger)} bytes more in all)")
causes = {}
for rel, path, small_path, sizes in larger:
    pixels, _ = halofix.decode(path)
    undilated = len(halofix.encode_png(pixels, compress="small"))
    colours_in = len(np.unique(pixels.reshape(-1, 4).view(np.uint32)))
    out = np.asarray(Image.open(small_path).convert("RGBA"))
    colours_out = len(np.unique(np.ascontiguousarray(out).reshape(-1, 4).view(np.uint32)))
    if colours_in <= 256 < colours_out:
        cause = "dilation took the colours over 256, so no palette"
    elif undilated > sizes["in"]:
        cause = "the input's own compression is smaller than small's on the same pixels"
    else:
        cause = "dilation's new colours in transparent pixels cost more than small saves"
    causes.setdefault(cause, []).append(
        f"{rel} ({layout(path)} -> {layout(small_path)}, {sizes['in']} -> {sizes['small']},"
        f" undilated {undilated}, colours {colours_in} -> {colours_out})")
for cause, files in causes.items():
    print(f"  {len(files)}: {cause}; e.g.", "; ".join(files[:3]))
EOF
done
