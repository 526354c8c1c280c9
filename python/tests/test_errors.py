# Every status the C library can return, made to happen from Python: each reaches the
# caller as an exception that carries it, with the tool's message and its cause alone.
import os
import pickle
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import halofix
from test_halofix import png_bytes, png_chunk, sprite, write_png

Status = halofix.Status


def with_ihdr(png, width, height):
    changed = bytearray(png)
    changed[16:24] = struct.pack(">II", width, height)
    changed[29:33] = struct.pack(">I", zlib.crc32(bytes(changed[12:29])))
    return bytes(changed)


def damaged_png():
    # A whole file with valid CRCs whose image data is not a zlib stream.
    good = png_bytes(4, 4, 6, [[9] * 16] * 4)
    idat = png_chunk(b"IDAT", b"\x78\x9c" + b"\xff" * 40)
    return good[:33] + idat + png_chunk(b"IEND", b"")


# Each case: what to call, given a folder with in.png (a sprite) in it, and the status,
# cause and file it must raise with ("in" and "out" name the folder's in.png and out.png).
CASES = [
    ("in-place output", Status.INVALID_ARGUMENT, "In-place conversion is not supported.", "IN.PNG",
     lambda d: halofix.process_file(d / "in.png", d / "IN.PNG")),
    ("missing file", Status.CANNOT_OPEN, "No such file or directory", "missing.png",
     lambda d: halofix.decode(d / "missing.png")),
    ("a folder", Status.CANNOT_OPEN, "Is a directory", "",
     lambda d: halofix.process_file(d, d / "out.png")),
    ("a read that fails", Status.CANNOT_READ, "Input/output error", "/proc/self/mem",
     lambda d: halofix.decode("/proc/self/mem")),
    ("text", Status.NOT_AN_IMAGE, "not an image this tool reads", None,
     lambda d: halofix.decode(b"plain text")),
    ("a huge header", Status.TOO_LARGE, "invalid image size (60000,50000)", None,
     lambda d: halofix.decode(with_ihdr(png_bytes(4, 4, 6, [[9] * 16] * 4), 60000, 50000))),
    ("cut short", Status.TRUNCATED, "truncated", "cut.png",
     lambda d: (d / "cut.png").write_bytes(png_bytes(4, 4, 6, [[9] * 16] * 4)[:-20])
     and halofix.process_file(d / "cut.png", d / "out.png")),
    ("corrupt image data", Status.DAMAGED, "damaged or unsupported image data", None,
     lambda d: halofix.decode(damaged_png())),
    ("wider than PNG holds", Status.ENCODE_FAILED, "libpng: Invalid IHDR data", None,
     lambda d: halofix.encode_png(np.zeros((1, 1000001, 4), np.uint8), compress="fast")),
    ("no such folder", Status.CANNOT_SAVE, "No such file or directory", "no/out.png",
     lambda d: halofix.process_file(d / "in.png", d / "no" / "out.png")),
]


@pytest.mark.parametrize("name, status, cause, file, call", CASES, ids=[case[0] for case in CASES])
def test_each_status_raises_an_error_that_carries_it(tmp_path, name, status, cause, file, call):
    write_png(tmp_path / "in.png", sprite())
    with pytest.raises(halofix.Error) as raised:
        call(tmp_path)
    error = raised.value
    assert error.status is status
    assert error.cause == cause
    assert str(error) == error.message and str(error).endswith(cause)
    if file is None:
        assert error.filename is None
    else:
        assert os.fspath(error.filename) == (file if file.startswith("/") else os.fspath(tmp_path / file))
    assert error.declared_size == ((60000, 50000) if status is Status.TOO_LARGE else None)
    # Whole through pickle, as from a worker process.
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.args, copy.status, copy.cause, copy.filename, copy.declared_size) == (
        halofix.Error, error.args, error.status, error.cause, error.filename, error.declared_size)


def test_every_status_but_ok_has_its_case():
    assert {case[1] for case in CASES} | {Status.OK, Status.OUT_OF_MEMORY} == set(Status)
    assert [int(status) for status in Status] == list(range(len(Status)))


def test_memory_running_out_is_a_memory_error(tmp_path):
    # In a process of its own, whose address space is capped once the arrays exist: the
    # dilation's working memory (a byte a pixel), fast's copy of the pixels and a decode's
    # pixels cannot be had. A sound file that cannot be decoded for memory is not "damaged".
    script = f"""
import resource, sys
sys.path.insert(0, {os.environ.get("HALOFIX_MODULE_DIR", "")!r})
import numpy as np
import halofix
a = np.zeros((4096, 4096, 4), np.uint8)
a[..., 3] = 0
a[0, 0, 3] = 255
png = halofix.encode_png(a, compress="fast")  # a sound file, which decoding needs 64 MB for
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (used + (8 << 20), resource.RLIM_INFINITY))
for name, call in [("dilate", lambda: halofix.dilate(a, radius="all")),
                   ("encode_png", lambda: halofix.encode_png(a, compress="fast")),
                   ("decode", lambda: halofix.decode(png))]:
    try:
        call()
        print(name, "returned")
    except MemoryError as error:
        print(name, "MemoryError", error)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120)
    assert done.stdout.decode().splitlines() == [
        "dilate MemoryError out of memory",
        "encode_png MemoryError out of memory",
        "decode MemoryError out of memory",
    ], done.stderr


# Paths long enough that the library's 512-byte message cannot hold them: the middle of
# the path goes, the cause stays, in str(error) and in error.cause.
@pytest.mark.parametrize("filler", ["d", "é", "\udcff"], ids=["ascii", "utf-8", "not utf-8"])
def test_a_long_path_keeps_the_cause(tmp_path, filler):
    write_png(tmp_path / "in.png", sprite())
    folder = os.fsdecode(tmp_path / "gone")
    while len(os.fsencode(folder)) < 1500:
        folder += "/" + filler * 60
    output = folder + "/out.png"
    for call in (lambda: halofix.process_file(tmp_path / "in.png", output),
                 lambda: halofix.process_file(os.fsencode(tmp_path / "in.png"), os.fsencode(output))):
        with pytest.raises(halofix.Error) as raised:
            call()
        error = raised.value
        assert error.status is Status.CANNOT_SAVE
        assert error.cause == "No such file or directory"
        assert os.fsdecode(error.filename) == output
        shown = os.fsencode(str(error))
        assert 480 < len(shown) <= 511
        assert str(error).startswith("cannot save " + os.fsdecode(tmp_path / "gone"))
        assert str(error).endswith("/out.png: No such file or directory")
        assert "..." in str(error)
