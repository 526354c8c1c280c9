import importlib.metadata
import inspect
import io
import json
import os
import pathlib
import pydoc
import struct
import subprocess
import threading
import zlib

import numpy as np
import pytest
from PIL import Image

import halofix

TOOL = os.environ.get("HALOFIX_BINARY")


def test_the_package_is_the_one_built_here_with_its_metadata():
    module_dir = os.environ.get("HALOFIX_MODULE_DIR")
    if module_dir:
        assert pathlib.Path(halofix.__file__).resolve().parent == pathlib.Path(module_dir).resolve() / "halofix"
    assert halofix.__version__.count(".") == 2
    assert importlib.metadata.version("halofix") == halofix.__version__
    assert importlib.metadata.metadata("halofix")["Requires-Dist"] == "numpy"
    package = pathlib.Path(halofix.__file__).parent
    assert (package / "py.typed").exists() and (package / "_halofix.pyi").exists()


def test_help_shows_each_functions_parameters_and_their_types():
    shown = {
        name: str(inspect.signature(getattr(halofix, name)))
        for name in ["dilate", "premultiply", "decode", "encode_png", "process_file"]
    }
    assert shown["dilate"] == (
        "(a: 'np.ndarray', radius: \"int | Literal['all'] | None\" = None, "
        "fill: \"Literal['mean', 'smooth']\" = 'mean') -> 'np.ndarray'"
    )
    assert shown["process_file"].startswith("(input: 'str | bytes | os.PathLike', output: ")
    assert "compress: \"Literal['fast', 'default', 'small']\" = 'default', strip: 'bool' = False) -> 'int'" in (
        shown["process_file"]
    )
    assert shown["decode"].endswith("-> 'tuple[np.ndarray, int]'")
    text = pydoc.render_doc(halofix, renderer=pydoc.plaintext)
    assert ": object" not in text and "dilate(a: 'np.ndarray', radius" in text


def sprite(height=37, width=53, seed=1):
    """Blobs of colour with soft edges on a transparent field, and stray junk colour in the
    transparent pixels, as exported art has."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 256, size=(height, width, 4), dtype=np.uint8)
    yy, xx = np.mgrid[0:height, 0:width]
    alpha = np.zeros((height, width))
    for _ in range(3):
        cy, cx, r = rng.integers(0, height), rng.integers(0, width), rng.integers(3, 9)
        alpha = np.maximum(alpha, np.clip(r - np.hypot(yy - cy, xx - cx), 0, 1))
    a[..., 3] = (alpha * 255).astype(np.uint8)
    return a


def write_png(path, a):
    Image.fromarray(a, "RGBA").save(path)


def run_tool(*args):
    if TOOL is None:
        pytest.skip("HALOFIX_BINARY not set")
    done = subprocess.run([TOOL, *map(str, args)], capture_output=True)
    assert done.returncode == 0, done.stderr
    return done


# Each case: the command line's options and the module's keywords for the same run.
RUNS = [
    ([], {}),
    (["-radius", "4"], {"radius": 4}),
    (["-radius", "all"], {"radius": "all"}),
    (["-fill", "smooth"], {"fill": "smooth"}),
    (["-radius", "3", "-fill", "smooth"], {"radius": 3, "fill": "smooth"}),
]


@pytest.mark.parametrize("options, keywords", RUNS, ids=lambda v: str(v))
def test_dilate_gives_the_tools_pixels_in_place(tmp_path, options, keywords):
    a = sprite()
    write_png(tmp_path / "in.png", a)
    run_tool(*options, tmp_path / "in.png", tmp_path / "tool.png")
    expected = np.asarray(Image.open(tmp_path / "tool.png"))
    data_before = a.ctypes.data
    assert halofix.dilate(a, **keywords) is a
    assert a.ctypes.data == data_before
    np.testing.assert_array_equal(a, expected)
    # process_file writes the tool's very file.
    halofix.process_file(tmp_path / "in.png", tmp_path / "module.png", **keywords)
    assert (tmp_path / "module.png").read_bytes() == (tmp_path / "tool.png").read_bytes()


def test_premultiply_and_each_compression_give_the_tools_bytes(tmp_path):
    a = sprite(seed=2)
    write_png(tmp_path / "in.png", a)
    for compress in ["default", "fast", "small"]:
        run_tool("-premul", "-compress", compress, tmp_path / "in.png", tmp_path / "tool.png")
        pixels, channels = halofix.decode(tmp_path / "in.png")
        assert channels == 4
        halofix.premultiply(pixels)
        assert halofix.encode_png(pixels, compress=compress) == (tmp_path / "tool.png").read_bytes()
        halofix.process_file(str(tmp_path / "in.png"), str(tmp_path / "module.png"), premul=True, compress=compress)
        assert (tmp_path / "module.png").read_bytes() == (tmp_path / "tool.png").read_bytes()


def test_measure_halo_gives_the_tools_figures(tmp_path):
    # The tool's -json records, every line read back, against the module on the same pixels:
    # the same doubles, not only close ones.
    if TOOL is None:
        pytest.skip("HALOFIX_BINARY not set")
    art = tmp_path / "art"
    art.mkdir()
    for seed in range(3):
        write_png(art / f"s{seed}.png", sprite(40 + seed, 33, seed))
    done = subprocess.run([TOOL, "-json", "-measure", "-radius", "4", "-o", str(tmp_path / "out"), str(art)],
                          capture_output=True, check=True)
    records = [json.loads(line) for line in done.stdout.decode().splitlines()]
    assert len(records) == 3
    for record in records:
        original, _ = halofix.decode(record["input"])
        result, _ = halofix.decode(record["output"])
        scales = ("2", "4", "8", "16")
        assert halofix.measure_halo(original, original) == tuple(record["halo_before"][s] for s in scales)
        assert halofix.measure_halo(original, result) == tuple(record["halo_after"][s] for s in scales)
    # Read only; arrays are checked as everywhere else.
    a = sprite()
    before = a.copy()
    halofix.measure_halo(a, a)
    np.testing.assert_array_equal(a, before)
    a.setflags(write=False)
    assert halofix.measure_halo(a, a) == halofix.measure_halo(before, before)
    with pytest.raises(ValueError, match="same size"):
        halofix.measure_halo(a, sprite(10, 10))
    with pytest.raises(TypeError):
        halofix.measure_halo(a, a.astype(np.uint16))
    assert halofix.measure_halo(np.full((8, 8, 4), 255, np.uint8), np.zeros((8, 8, 4), np.uint8)) == (0, 0, 0, 0)


def test_process_file_keeps_the_chunks_the_tool_keeps_and_strip_drops_them(tmp_path):
    from PIL import PngImagePlugin

    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "leaf")
    Image.fromarray(sprite(seed=3), "RGBA").save(tmp_path / "in.png", pnginfo=info, dpi=(72, 72))
    for options, keywords, kept in [([], {}, True), (["-strip"], {"strip": True}, False)]:
        run_tool(*options, "-compress", "small", tmp_path / "in.png", tmp_path / "tool.png")
        halofix.process_file(tmp_path / "in.png", tmp_path / "module.png", compress="small", **keywords)
        written = (tmp_path / "module.png").read_bytes()
        assert written == (tmp_path / "tool.png").read_bytes()
        assert (b"pHYs" in written and b"tEXtTitle" in written) == kept


def colour_type_and_depth(png):
    assert png[12:16] == b"IHDR"
    return png[25], png[24]


# small writes whatever layout holds the pixels in the fewest bytes; fast and default
# always 8-bit RGBA. Every one decodes to the very same pixels.
@pytest.mark.parametrize("name, pixels, small_layout", [
    ("palette with alpha", np.array([[10, 20, 30, 255], [200, 0, 0, 128], [0, 0, 0, 0]], np.uint8)
        [np.random.default_rng(3).integers(0, 3, size=(40, 64))], (3, 2)),
    ("grey", np.repeat(np.tile(np.arange(256, dtype=np.uint8), (16, 1))[..., None], 4, axis=2)
        * np.array([1, 1, 1, 0], np.uint8) + np.array([0, 0, 0, 255], np.uint8), (0, 8)),
    ("RGBA", sprite(seed=4), (6, 8)),
])
def test_small_may_write_other_layouts_with_the_same_pixels(name, pixels, small_layout):
    for compress in ["default", "fast", "small"]:
        png = halofix.encode_png(pixels, compress=compress)
        assert colour_type_and_depth(png) == (small_layout if compress == "small" else (6, 8))
        np.testing.assert_array_equal(np.asarray(Image.open(io.BytesIO(png)).convert("RGBA")), pixels)
        decoded, _ = halofix.decode(png)
        np.testing.assert_array_equal(decoded, pixels)
    assert len(halofix.encode_png(pixels, compress="small")) <= len(halofix.encode_png(pixels))


# Windows of a larger array: each row's pixels one after the other, rows any step apart.
# The operations change them in place, bytes outside untouched; encoding reads them as the
# same pixels copied out.
WINDOWS = [
    ("whole rows", np.s_[5:9]),
    ("a sprite in an atlas", np.s_[3:30, 7:41]),
    ("every third row", np.s_[1::3, 2:50]),
    ("one column", np.s_[:, 20:21]),
    ("one row", np.s_[8:9, 3:40]),
    ("one pixel", np.s_[8:9, 3:4]),
]


@pytest.mark.parametrize("name, window", WINDOWS, ids=[case[0] for case in WINDOWS])
def test_windows_of_an_atlas_are_worked_on_in_place(name, window):
    for operation in (lambda a: halofix.dilate(a, radius="all"), halofix.premultiply,
                      lambda a: halofix.dilate(a, fill="smooth")):
        atlas = sprite(seed=8)
        expected_atlas = atlas.copy()
        copy = np.ascontiguousarray(atlas[window])
        assert halofix.encode_png(atlas[window], compress="fast") == halofix.encode_png(copy, compress="fast")
        operation(copy)
        view = atlas[window]
        assert operation(view) is view
        expected_atlas[window] = copy
        np.testing.assert_array_equal(atlas, expected_atlas)


a_sprite = sprite()
frozen = sprite()
frozen.setflags(write=False)

BAD_ARRAYS = [
    ("a list", a_sprite.tolist(), TypeError, "got list"),
    ("float pixels", a_sprite.astype(np.float32), TypeError, "dtype must be uint8, got float32"),
    ("16-bit pixels", a_sprite.astype(np.uint16), TypeError, "dtype must be uint8, got uint16"),
    ("signed bytes", a_sprite.view(np.int8), TypeError, "dtype must be uint8, got int8"),
    ("RGB", np.ascontiguousarray(a_sprite[..., :3]), ValueError, "got (37, 53, 3)"),
    ("flat", a_sprite.reshape(-1), ValueError, "got (7844,)"),
    ("2-D", a_sprite.reshape(37, -1), ValueError, "(height, width, 4)"),
    ("no rows", a_sprite[:0], ValueError, "no pixels"),
    ("every other column", a_sprite[:, ::2], ValueError, "C-contiguous"),
    ("Fortran order", np.asfortranarray(a_sprite), ValueError, "C-contiguous"),
    ("channels reversed", a_sprite[..., ::-1], ValueError, "C-contiguous"),
    ("rows reversed", a_sprite[::-1], ValueError, "strides (-212, 4, 1)"),
    ("rows overlapping", np.lib.stride_tricks.as_strided(a_sprite, (30, 53, 4), (4, 4, 1)), ValueError,
     "at least width * 4 bytes apart"),
    ("read-only", frozen, ValueError, "read-only"),
    ("wider than 2**24", np.zeros((1, 2**24 + 1, 4), np.uint8), ValueError, "no side may be over 16777216 (2**24)"),
    ("taller than 2**24", np.zeros((2**24 + 1, 1, 4), np.uint8), ValueError, "no side may be over 16777216 (2**24)"),
]


@pytest.mark.parametrize("name, array, error, words", BAD_ARRAYS, ids=[case[0] for case in BAD_ARRAYS])
def test_a_wrong_array_is_refused_and_left_alone(name, array, error, words):
    before = np.array(array, copy=True) if not isinstance(array, list) and array.size < 2**20 else None
    for operation in (halofix.dilate, halofix.premultiply, halofix.encode_png):
        if operation is halofix.encode_png and name == "read-only":
            continue
        with pytest.raises(error) as raised:
            operation(array)
        assert words in str(raised.value)
    if before is not None:
        np.testing.assert_array_equal(array, before)


def test_encode_png_reads_a_read_only_array():
    assert halofix.encode_png(frozen) == halofix.encode_png(frozen.copy())


@pytest.mark.parametrize(
    "keywords, error",
    [
        ({"radius": 0}, ValueError),
        ({"radius": 65536}, ValueError),
        ({"radius": "most"}, ValueError),
        ({"radius": 2.5}, TypeError),
        ({"radius": True}, TypeError),
        ({"radius": np.bool_(True)}, TypeError),
        ({"radius": np.float64(3)}, TypeError),
        ({"radius": np.int64(0)}, ValueError),
        ({"radius": 10**30}, ValueError),
        ({"fill": "blur"}, ValueError),
        ({"fill": None}, TypeError),
    ],
    ids=str,
)
def test_wrong_options_are_refused(keywords, error):
    a = sprite()
    before = a.copy()
    with pytest.raises(error):
        halofix.dilate(a, **keywords)
    np.testing.assert_array_equal(a, before)


class Reach:
    """Not an int, but usable as one, as Python's own functions take it."""

    def __index__(self):
        return 3


def test_numpy_integers_and_anything_with_index_count_as_ints(tmp_path):
    write_png(tmp_path / "in.png", sprite(seed=5))
    expected = halofix.dilate(sprite(seed=5), radius=3)
    for radius in (np.int64(3), np.uint16(3), np.int8(3), Reach(), np.array(3)):
        np.testing.assert_array_equal(halofix.dilate(sprite(seed=5), radius=radius), expected)
        halofix.process_file(tmp_path / "in.png", tmp_path / "out.png", radius=radius)
        np.testing.assert_array_equal(halofix.decode(tmp_path / "out.png")[0], expected)


def test_wrong_compression_and_premul_options_are_refused(tmp_path):
    with pytest.raises(ValueError, match="compress"):
        halofix.encode_png(sprite(), compress="best")
    with pytest.raises(TypeError, match="compress must be a str"):
        halofix.encode_png(sprite(), compress=None)
    with pytest.raises(ValueError, match="dilate only"):
        halofix.process_file(tmp_path / "a.png", tmp_path / "b.png", premul=True, radius=2)


def test_pillow_arrays_work_once_copied(tmp_path):
    write_png(tmp_path / "in.png", sprite())
    shared = np.asarray(Image.open(tmp_path / "in.png").convert("RGBA"))
    if not shared.flags.writeable:
        with pytest.raises(ValueError, match="read-only"):
            halofix.dilate(shared)
    own = np.asarray(Image.open(tmp_path / "in.png").convert("RGBA")).copy()
    decoded, _ = halofix.decode(tmp_path / "in.png")
    np.testing.assert_array_equal(halofix.dilate(own), halofix.dilate(decoded))


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_bytes(width, height, colour_type, rows):
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    raw = b"".join(b"\0" + bytes(row) for row in rows)
    assert all(len(row) == width * channels for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
        + png_chunk(b"IDAT", zlib.compress(raw))
        + png_chunk(b"IEND", b"")
    )


@pytest.mark.parametrize(
    "colour_type, row, channels, pixel",
    [
        (0, [7, 9], 1, [7, 7, 7, 255]),
        (4, [7, 0, 9, 200], 2, [7, 7, 7, 0]),
        (2, [1, 2, 3, 4, 5, 6], 3, [1, 2, 3, 255]),
        (6, [1, 2, 3, 0, 4, 5, 6, 7], 4, [1, 2, 3, 0]),
    ],
)
def test_decode_reports_the_files_channels_and_reads_every_source(tmp_path, colour_type, row, channels, pixel):
    data = png_bytes(2, 1, colour_type, [row])
    (tmp_path / "in.png").write_bytes(data)
    padded = np.frombuffer(b"\0" + data + b"\0", np.uint8)
    sources = (data, bytearray(data), memoryview(data), padded[1:-1], memoryview(b"??" + data)[2:],
               tmp_path / "in.png", str(tmp_path / "in.png"))
    for source in sources:
        pixels, reported = halofix.decode(source)
        assert reported == channels
        assert pixels.shape == (1, 2, 4) and pixels.dtype == np.uint8 and pixels.flags.c_contiguous
        assert pixels.flags.writeable
        assert list(pixels[0, 0]) == pixel


def test_decode_refuses_what_is_neither_a_path_nor_bytes(tmp_path):
    data = png_bytes(2, 1, 6, [[1, 2, 3, 0, 4, 5, 6, 7]])
    for source, error, words in [
        (7, TypeError, "a path (str or os.PathLike) or a bytes-like object, got int"),
        ([1, 2], TypeError, "got list"),
        (None, TypeError, "got NoneType"),
        (memoryview(data)[::2], ValueError, "C-contiguous"),
        (np.frombuffer(data * 2, np.uint8)[::2], ValueError, "C-contiguous"),
    ]:
        with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
            halofix.decode(source)


def test_decoded_arrays_own_their_pixels():
    data = png_bytes(2, 1, 6, [[1, 2, 3, 0, 4, 5, 6, 7]])
    arrays = [halofix.decode(data)[0] for _ in range(50)]
    del data
    halofix.dilate(arrays[0])
    assert list(arrays[0][0, 0]) == [4, 5, 6, 0]
    assert all(list(a[0, 1]) == [4, 5, 6, 7] for a in arrays)


def test_files_that_cannot_be_decoded_raise_the_tools_message(tmp_path):
    good = png_bytes(4, 4, 6, [[9] * 16] * 4)
    huge = bytearray(good)
    huge[16:24] = struct.pack(">II", 60000, 60000)
    huge[29:33] = struct.pack(">I", zlib.crc32(bytes(huge[12:29])))
    cases = [
        (good[: len(good) - 20], "truncated"),
        (b"this is text, not an image", "not an image"),
        (bytes(huge), "invalid image size (60000,60000)"),
        (b"", "not an image"),
    ]
    for data, words in cases:
        with pytest.raises(halofix.Error, match=r".*" + words.replace("(", r"\(").replace(")", r"\)")):
            halofix.decode(data)
    with pytest.raises(halofix.Error, match="cannot open: No such file"):
        halofix.decode(tmp_path / "missing.png")
    assert issubclass(halofix.Error, Exception)


def test_failed_runs_raise_and_leave_the_output_alone(tmp_path):
    write_png(tmp_path / "in.png", sprite())
    (tmp_path / "out.png").write_bytes(b"old")
    with pytest.raises(halofix.Error, match="cannot save .*No such file or directory"):
        halofix.process_file(tmp_path / "in.png", tmp_path / "no" / "out.png")
    with pytest.raises(halofix.Error, match="In-place"):
        halofix.process_file(tmp_path / "in.png", tmp_path / "IN.png")
    (tmp_path / "bad.png").write_bytes(b"junk")
    with pytest.raises(halofix.Error, match="not an image"):
        halofix.process_file(tmp_path / "bad.png", tmp_path / "out.png")
    # A null byte would cut a path short, onto another file: refused, as open() does.
    (tmp_path / "in").write_bytes((tmp_path / "in.png").read_bytes())
    with pytest.raises(ValueError, match="null byte"):
        halofix.decode(str(tmp_path / "in") + "\0.png")
    with pytest.raises(ValueError, match="null byte"):
        halofix.process_file(tmp_path / "in.png", str(tmp_path / "out") + "\0.png")
    assert not (tmp_path / "out").exists()
    assert (tmp_path / "out.png").read_bytes() == b"old"
    assert halofix.process_file(tmp_path / "in.png", tmp_path / "out.png") == 4


def test_threads_get_the_results_of_one_thread():
    arrays = [sprite(61, 47, seed) for seed in range(16)]
    expected = [halofix.encode_png(halofix.dilate(a.copy(), radius="all"), compress="fast") for a in arrays]
    results = [None] * len(arrays)

    def work(first):
        for i in range(first, len(arrays), 4):
            results[i] = halofix.encode_png(halofix.dilate(arrays[i].copy(), radius="all"), compress="fast")

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == expected
    assert all(halofix.decode(png)[0].shape == (61, 47, 4) for png in results)


def test_first_calls_from_many_threads_at_once_do_not_deadlock(tmp_path):
    # A fresh interpreter, whose first calls into the module all come from threads at once:
    # once a deadlock between the GIL and numpy's lazy lookup.
    write_png(tmp_path / "in.png", sprite())
    script = f"""
import sys, threading
sys.path.insert(0, {os.environ.get("HALOFIX_MODULE_DIR", "")!r})
import halofix
start = threading.Barrier(8)
def work():
    start.wait()
    for _ in range(20):
        halofix.encode_png(halofix.dilate(halofix.decode({str(tmp_path / "in.png")!r})[0]))
threads = [threading.Thread(target=work) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print("done")
"""
    import sys

    done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120)
    assert done.stdout == b"done\n", done.stderr
