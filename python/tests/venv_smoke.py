"""Run with a virtual environment's Python from outside the source tree, once pip has
installed halofix into it: the installed package, not the source tree's, works.

    venv/bin/python venv_smoke.py VERSION SAMPLE.png [TOOL_OUTPUT.png]

TOOL_OUTPUT.png: what `halofix -radius 4 -compress fast SAMPLE.png` wrote, which
process_file must write too (into the current folder).

Where the environment has no numpy (a CPython that no numpy was built for here), the
compiled half alone is tried, loaded from the installed package, on memoryviews.
"""
import importlib.metadata
import importlib.util
import pathlib
import sys

version, sample = sys.argv[1], pathlib.Path(sys.argv[2])
tool_output = pathlib.Path(sys.argv[3]) if len(sys.argv) > 3 else None
assert importlib.metadata.version("halofix") == version
package = pathlib.Path(importlib.util.find_spec("halofix").origin).parent
assert pathlib.Path(sys.prefix) in package.parents, package
assert (package / "py.typed").exists() and (package / "_halofix.pyi").exists()

try:
    import numpy as np
except ImportError:
    np = None

if np is None:
    try:
        import halofix  # noqa: F401
        raise AssertionError("halofix imported without numpy")
    except ModuleNotFoundError as error:
        assert error.name == "numpy", error
    binary = next(package.glob("_halofix.*.so"))
    spec = importlib.util.spec_from_file_location("_halofix", binary)
    _halofix = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(_halofix)
    assert _halofix.version() == version
    owner, width, height, channels = _halofix.decode_memory(sample.read_bytes())
    pixels = memoryview(owner).cast("B", (height, width, 4))
    _halofix.dilate(pixels, 2, _halofix.FILL_MEAN)
    png = _halofix.encode_png(pixels, _halofix.COMPRESS_SMALL)
    again, _, _, _ = _halofix.decode_memory(png)
    assert bytes(memoryview(again)) == bytes(memoryview(owner))
    try:
        _halofix.decode_memory(b"plain text")
        raise AssertionError("text decoded")
    except _halofix.LibraryError as failure:
        assert failure.args == (_halofix.STATUSES["NOT_AN_IMAGE"], b"not an image this tool reads", 0, 0)
    print(f"compiled half only (no numpy): {binary.name}")
    sys.exit(0)

import halofix

assert halofix.__version__ == version
pixels, channels = halofix.decode(sample)
atlas = np.zeros((pixels.shape[0] + 20, pixels.shape[1] + 30, 4), np.uint8)
window = atlas[10:-10, 15:-15]
window[...] = pixels
expected = halofix.dilate(pixels.copy(), radius=2)
assert halofix.dilate(window, radius=np.int64(2)) is window
assert (window == expected).all() and not atlas[:10].any()
assert (halofix.decode(halofix.encode_png(window, compress="small"))[0] == expected).all()
try:
    halofix.decode(bytearray(b"plain text"))
    raise AssertionError("text decoded")
except halofix.Error as error:
    assert error.status is halofix.Status.NOT_AN_IMAGE and error.cause == "not an image this tool reads"
if tool_output is not None:
    out = pathlib.Path.cwd() / "venv-smoke-out.png"
    halofix.process_file(sample, out, radius=4, compress="fast")
    assert out.read_bytes() == tool_output.read_bytes()
print(f"numpy {np.__version__}: {package}")
