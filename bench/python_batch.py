#!/usr/bin/env python3
"""The batch job of a Python pipeline through the halofix module: each PNG of a folder
decoded, dilated and encoded (default compression) by the module, the bytes written to
OUT/<name>, on THREADS threads (the module releases the GIL while it works).

    python3 bench/python_batch.py IN OUT [THREADS]

HALOFIX_MODULE_DIR, if set, is where the module is imported from (a build's python/module)."""
import os
import sys
from concurrent.futures import ThreadPoolExecutor

if os.environ.get("HALOFIX_MODULE_DIR"):
    sys.path.insert(0, os.environ["HALOFIX_MODULE_DIR"])
import halofix  # noqa: E402


def one(source, target):
    pixels, _ = halofix.decode(source)
    halofix.dilate(pixels)
    with open(target, "wb") as out:
        out.write(halofix.encode_png(pixels))


def main(folder, out, threads=1):
    os.makedirs(out, exist_ok=True)
    names = sorted(name for name in os.listdir(folder) if name.lower().endswith(".png"))
    jobs = [(os.path.join(folder, name), os.path.join(out, name)) for name in names]
    if threads == 1:
        for source, target in jobs:
            one(source, target)
    else:
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(lambda job: one(*job), jobs))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1)
