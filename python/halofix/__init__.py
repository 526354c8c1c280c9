"""Fixes dark halos in textures with transparency: numpy arrays in place, PNG files out.

Pixels are numpy arrays of dtype uint8 and shape (height, width, 4): R, G, B, A, each
row's pixels one after the other, rows any step apart (a C-contiguous array, or a window
of one such as atlas[y0:y1, x0:x1]). dilate and premultiply change them in place, without
a copy, and need them writeable; other arrays raise TypeError or ValueError, and nothing
is ever copied silently. Sides are at most MAX_SIDE (2**24) pixels.

Options take the command line's names and values (radius=8, fill="smooth",
compress="small"); anything with __index__ (numpy integers among them) counts as an int.
A file that cannot be decoded, encoded or saved raises halofix.Error, with the tool's
message and a Status; memory running out raises MemoryError.

The GIL is released while the library works, so threads run on all cores. Several threads
may read one array at once (encode_png); an array that dilate or premultiply is changing
must not be read or changed by another thread until the call returns.
"""

from __future__ import annotations

import enum
import json
import operator
import os
import warnings
from typing import Iterable, Literal, NamedTuple

import numpy as np

from . import _halofix

__all__ = [
    "Error",
    "MAX_SIDE",
    "PlannedFile",
    "Status",
    "decode",
    "dilate",
    "encode_png",
    "measure_halo",
    "plan",
    "premultiply",
    "process_batch_file",
    "process_file",
]

__version__: str = _halofix.version()

MAX_SIDE: int = _halofix.MAX_SIDE
"""The longest side, in pixels, of any image the library takes or decodes: 2**24."""

class Status(enum.IntEnum):
    """Why a call failed: the C library's halofix_status, with the same values."""

    OK = _halofix.STATUSES["OK"]
    INVALID_ARGUMENT = _halofix.STATUSES["INVALID_ARGUMENT"]
    OUT_OF_MEMORY = _halofix.STATUSES["OUT_OF_MEMORY"]
    CANNOT_OPEN = _halofix.STATUSES["CANNOT_OPEN"]
    CANNOT_READ = _halofix.STATUSES["CANNOT_READ"]
    NOT_AN_IMAGE = _halofix.STATUSES["NOT_AN_IMAGE"]
    TOO_LARGE = _halofix.STATUSES["TOO_LARGE"]
    TRUNCATED = _halofix.STATUSES["TRUNCATED"]
    DAMAGED = _halofix.STATUSES["DAMAGED"]
    ENCODE_FAILED = _halofix.STATUSES["ENCODE_FAILED"]
    CANNOT_SAVE = _halofix.STATUSES["CANNOT_SAVE"]


class Error(Exception):
    """A file that cannot be decoded, encoded or saved, or a run the library refuses.

    str(error) is the tool's message ("truncated", "cannot save out.png: No space left on
    device"), a path in it shortened in the middle where it is very long.

    Attributes:
        status: the Status (never OK or OUT_OF_MEMORY, which is a MemoryError).
        cause: the reason alone, without the file's name: "No such file or directory",
            "truncated", "invalid image size (60000,60000)", "libpng: Invalid IHDR data".
        filename: the path the failure is about, as it was given (the input for the
            decoding statuses, the output for CANNOT_SAVE, ENCODE_FAILED and a refused
            output); None for bytes in memory.
        declared_size: for TOO_LARGE, the (width, height) that the file's header declares;
            otherwise None.
    """

    def __init__(
        self,
        message: str,
        status: Status,
        cause: str | None = None,
        filename: str | bytes | os.PathLike | None = None,
        declared_size: tuple[int, int] | None = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.status = Status(status)
        self.cause = message if cause is None else cause
        self.filename = filename
        self.declared_size = declared_size

    def __reduce__(self):
        # Pickled whole, so that an error raised in a worker process reaches the parent.
        return type(self), (self.message, self.status, self.cause, self.filename, self.declared_size)


# ---- Arguments ---------------------------------------------------------------------------

_FILLS = {"mean": _halofix.FILL_MEAN, "smooth": _halofix.FILL_SMOOTH}
_COMPRESSIONS = {
    "default": _halofix.COMPRESS_DEFAULT,
    "fast": _halofix.COMPRESS_FAST,
    "small": _halofix.COMPRESS_SMALL,
}
_MAX_RADIUS = 65535
_RADIUS_TEXT = "radius must be an int from 1 to 65535, 'all' or None"


def _type_name(value: object) -> str:
    return type(value).__name__


def _radius_of(radius: object) -> int:
    if radius is None:
        return _halofix.RADIUS_DEFAULT
    if isinstance(radius, str):
        if radius == "all":
            return _halofix.RADIUS_ALL
        raise ValueError(f"{_RADIUS_TEXT}, got {radius!r}")
    # True is an int to Python, but radius=True is a mistake, not a reach of 1.
    if isinstance(radius, (bool, np.bool_)):
        raise TypeError(f"{_RADIUS_TEXT}, got {_type_name(radius)}")
    try:
        value = operator.index(radius)
    except TypeError:
        raise TypeError(f"{_RADIUS_TEXT}, got {_type_name(radius)}") from None
    if not 1 <= value <= _MAX_RADIUS:
        raise ValueError(f"{_RADIUS_TEXT}, got {value}")
    return value


def _choice(keyword: str, value: object, choices: dict) -> int:
    if not isinstance(value, str):
        raise TypeError(f"{keyword} must be a str, got {_type_name(value)}")
    if value not in choices:
        names = ", ".join(repr(name) for name in choices)
        raise ValueError(f"{keyword} must be one of {names}, got {value!r}")
    return choices[value]


def _pixels(a: object) -> np.ndarray:
    if not isinstance(a, np.ndarray):
        raise TypeError(f"expected a numpy array of dtype uint8 and shape (height, width, 4), got {_type_name(a)}")
    if a.dtype != np.uint8:
        raise TypeError(f"array dtype must be uint8, got {a.dtype.name}")
    # The layout, the size and writeability are checked by _halofix, which reads the buffer.
    return a


def _path_bytes(path: str | bytes | os.PathLike) -> bytes:
    # The file system's bytes, as open() takes a path; a null byte would cut it short onto
    # another file, so it is refused as open() refuses it.
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


# ---- Failures ----------------------------------------------------------------------------

_INPUT_STATUSES = {
    Status.CANNOT_OPEN,
    Status.CANNOT_READ,
    Status.NOT_AN_IMAGE,
    Status.TOO_LARGE,
    Status.TRUNCATED,
    Status.DAMAGED,
}


def _is_shown_as(shown: str, name: str) -> bool:
    """Whether the library wrote `name` as `shown`: whole, or its middle cut out for "..."."""
    if shown == name:
        return True
    at = shown.find("...")
    while at >= 0:
        head, tail = shown[:at], shown[at + 3 :]
        if len(head) + len(tail) < len(name) and name.startswith(head) and name.endswith(tail):
            return True
        at = shown.find("...", at + 1)
    return False


def _cause_of(message: str, name: str | None) -> str:
    for label in ("cannot open: ", "cannot read: "):
        if message.startswith(label):
            return message[len(label) :]
    # The library's messages that name a file: "cannot save NAME: CAUSE" and
    # "NAME is damaged: CAUSE".
    if name:
        for label, separator in (("cannot save ", ": "), ("", " is damaged: ")):
            if message.startswith(label):
                rest = message[len(label) :]
                at = rest.find(separator)
                while at >= 0:
                    if _is_shown_as(rest[:at], name):
                        return rest[at + len(separator) :]
                    at = rest.find(separator, at + 1)
    return message


def _error(arguments: tuple, input, output) -> Error:
    status_value, message_bytes, declared_width, declared_height = arguments
    status = Status(status_value)
    message = os.fsdecode(message_bytes)
    filename = input if status in _INPUT_STATUSES else output
    name = os.fsdecode(filename) if filename is not None else None
    declared = (declared_width, declared_height) if status == Status.TOO_LARGE else None
    return Error(message, status, _cause_of(message, name), filename, declared)


def _call(function, *arguments, input=None, output=None):
    """Calls into _halofix, turning a failure of the library into Error."""
    try:
        return function(*arguments)
    except _halofix.LibraryError as failure:
        raise _error(failure.args, input, output) from None


# ---- The API -----------------------------------------------------------------------------


def dilate(
    a: np.ndarray,
    radius: int | Literal["all"] | None = None,
    fill: Literal["mean", "smooth"] = "mean",
) -> np.ndarray:
    """Spreads colour into the fully transparent pixels of `a`, in place, and returns `a`.

    radius: 1 to 65535 or "all"; None, the default, is 1, or "all" with fill="smooth", as
    on the command line. fill: "mean" (each pass the mean of the pass before) or "smooth"
    (beyond the first ring, a wider average further out). Transparent pixels beyond the
    reach become (0, 0, 0, 0); alpha never changes. The same pixels as `halofix -radius N
    -fill F` writes.
    """
    pixels = _pixels(a)
    _call(_halofix.dilate, pixels, _radius_of(radius), _choice("fill", fill, _FILLS))
    return a


def premultiply(a: np.ndarray) -> np.ndarray:
    """Multiplies R, G and B of every pixel of `a` by its alpha / 255 (remainder dropped),
    in place, and returns `a`, as `halofix -premul` does."""
    pixels = _pixels(a)
    _call(_halofix.premultiply, pixels)
    return a


def decode(source: str | os.PathLike | bytes | bytearray | memoryview | np.ndarray) -> tuple[np.ndarray, int]:
    """Decodes an image into (pixels, channels).

    source: a path (str or os.PathLike), or the encoded file itself as any bytes-like
    object (bytes, bytearray, memoryview, a C-contiguous numpy array), which is only read.
    PNG, JPEG, BMP, TGA, PSD, GIF, HDR, PIC and PNM, recognised by content, with the tool's
    limits: at most 2**28 pixels and MAX_SIDE on a side, a file cut short refused.

    pixels: a new writeable C-contiguous uint8 array of shape (height, width, 4) that owns
    the decoded pixels. channels: what the file holds, 1 grey, 2 grey + alpha, 3 RGB or 4
    RGBA (a transparent colour counts as alpha).

    Raises Error: CANNOT_OPEN, CANNOT_READ, NOT_AN_IMAGE, TOO_LARGE (with declared_size),
    TRUNCATED or DAMAGED.
    """
    if isinstance(source, (str, os.PathLike)):
        owner, width, height, channels = _call(_halofix.decode_file, _path_bytes(source), input=source)
    else:
        try:
            view = memoryview(source)
        except TypeError:
            raise TypeError(
                f"decode() takes a path (str or os.PathLike) or a bytes-like object, got {_type_name(source)}"
            ) from None
        with view:
            if not view.c_contiguous:
                raise ValueError("the encoded bytes must be C-contiguous; use bytes(...) for a copy")
            owner, width, height, channels = _call(_halofix.decode_memory, view)
    pixels = np.frombuffer(owner, dtype=np.uint8).reshape(height, width, 4)
    return pixels, channels


def encode_png(a: np.ndarray, compress: Literal["fast", "default", "small"] = "default") -> bytes:
    """Encodes `a`, which is only read (it may be read-only), as a PNG and returns its bytes.

    compress: "fast", "default" or "small", as on the command line. fast and default write
    8-bit RGBA; small writes the smallest file that decodes to exactly the same pixels:
    palette (with tRNS), grey, grey + alpha or RGB, at 1, 2 or 4 bits where the values
    allow, or 8-bit RGBA, never larger than default's. PNG holds at most 1000000 pixels on
    a side: wider or taller raises Error with ENCODE_FAILED.
    """
    pixels = _pixels(a)
    return _call(_halofix.encode_png, pixels, _choice("compress", compress, _COMPRESSIONS))


def measure_halo(original: np.ndarray, result: np.ndarray) -> tuple[float, float, float, float]:
    """How much halo `result` shows against `original`, the image it was made from, when
    scaled down: four floats for windows of 2, 4, 8 and 16 pixels, each the mean colour
    error (0 to 255) of the partly transparent windows at every offset, weighted by their
    alpha (0 at a scale with no such window). Both arrays are only read (they may be
    read-only) and must be the same size; only the original's alpha is used.
    measure_halo(a, a) is the halo `a` shows as it is. The measure of `halofix -measure`,
    figure for figure.
    """
    return _call(_halofix.measure_halo, _pixels(original), _pixels(result))


def process_file(
    input: str | bytes | os.PathLike,
    output: str | bytes | os.PathLike,
    premul: bool = False,
    radius: int | Literal["all"] | None = None,
    fill: Literal["mean", "smooth"] = "mean",
    compress: Literal["fast", "default", "small"] = "default",
    strip: bool = False,
) -> int:
    """Does what `halofix [options] input output` does for one file; returns the channels
    the input holds (below 4: it had no alpha channel, which the tool warns of).

    The output is written as the tool writes it: a temporary file beside it renamed into
    place once complete, so that a failure leaves it as it was. A PNG input's colour space,
    physical size, offsets, text and Exif are kept; strip=True writes only the pixels.

    Raises Error for an input that cannot be decoded, an output that cannot be saved, and
    an output that is the input file: names that differ only in the case of ASCII letters
    count as the same file, as for the tool (INVALID_ARGUMENT). radius and fill apply to
    dilation only: with premul=True they are a ValueError.
    """
    if premul and (radius is not None or fill != "mean"):
        raise ValueError(f"{'radius' if radius is not None else 'fill'} applies to dilate only")
    return _call(
        _halofix.process_file,
        _path_bytes(input),
        _path_bytes(output),
        bool(premul),
        _radius_of(radius),
        _choice("fill", fill, _FILLS),
        _choice("compress", compress, _COMPRESSIONS),
        bool(strip),
        input=input,
        output=output,
    )


# ---- Batch mode's plan --------------------------------------------------------------------


class PlannedFile(NamedTuple):
    """One file of a batch: where it is read and where its output goes.

    input, output: paths as str (names that are not UTF-8 keep their bytes as lone
        surrogates, as os.fsdecode gives them and -json writes them); output is None for
        a file that is skipped.
    error: why this file fails before it is read (a missing input, a folder that cannot
        be read, an input outside `base`), or None.
    skipped: why a file found in a folder is passed over (a FIFO, socket or device), or None.
    """

    input: str
    output: str | None
    error: str | None = None
    skipped: str | None = None


def plan(
    inputs: Iterable[str | bytes | os.PathLike],
    output_dir: str | bytes | os.PathLike,
    *,
    base: str | bytes | os.PathLike | None = None,
    exclude: Iterable[str | bytes] = (),
) -> list[PlannedFile]:
    """The files that `halofix -o output_dir [-base base] [-exclude P]... inputs...` would
    take, in the order it takes them: the tool's own walk and naming, not a copy of them.

    Folders are walked for images, which keep their paths under output_dir with the
    extension .png; a file named is saved under its own name; with base, every output is
    named by the input's path under base. exclude: glob patterns as -exclude takes them
    (`*`, `?`, `[abc]` within a folder, `**` any depth); a pattern that excluded nothing
    is a UserWarning. Nothing is written. Raises Error (INVALID_ARGUMENT, with the tool's
    sentence) where the tool would not start: two inputs saved as one output, an output
    that is an input, output_dir or base not a folder.
    """
    if isinstance(inputs, (str, bytes, os.PathLike)):
        raise TypeError("inputs must be a list of paths, not one path")
    files, unused = _call(
        _halofix.plan_batch,
        [_path_bytes(name) for name in inputs],
        _path_bytes(output_dir),
        _path_bytes(base) if base is not None else b"",
        [_path_bytes(pattern) for pattern in exclude],
        output=output_dir,
    )
    for pattern in unused:
        warnings.warn(f"-exclude {os.fsdecode(pattern)} matched no file", UserWarning, stacklevel=2)
    return [
        PlannedFile(
            os.fsdecode(input),
            os.fsdecode(output) if output else None,
            os.fsdecode(error) if error else None,
            os.fsdecode(skipped) if skipped else None,
        )
        for input, output, error, skipped in files
    ]


def process_batch_file(
    input: str | bytes | os.PathLike | PlannedFile,
    output: str | bytes | os.PathLike | None = None,
    premul: bool = False,
    radius: int | Literal["all"] | None = None,
    fill: Literal["mean", "smooth"] = "mean",
    compress: Literal["fast", "default", "small"] = "default",
    strip: bool = False,
) -> dict:
    """Does one file of a batch as `halofix -json -o DIR` does it and returns its record:
    a dict with the keys of a -json line (input, output, status, message, warnings, width,
    height, channels, bytes_in, bytes_out, pixels_filled, pixels_changed).

    input: a path and `output` its output's, or a PlannedFile (whose error or skip is
    its record). The output's folder is made; an output that already holds the very bytes
    is left as it is ("unchanged"); the output is written as a temporary file renamed into
    place, so a process that dies part-way leaves no half-written output. The file's own
    failure is a record with status "failed" and the cause in message, never an exception;
    options the tool refuses raise ValueError or TypeError as in process_file.
    """
    if isinstance(input, PlannedFile):
        if input.error is not None or input.skipped is not None:
            return _record_of_plan(input)
        input, output = input.input, input.output
    if output is None:
        raise TypeError("process_batch_file needs an output path, or a PlannedFile")
    arguments = _options(premul, radius, fill, compress, strip)
    text = _call(_halofix.batch_file, _path_bytes(input), _path_bytes(output), *arguments, input=input, output=output)
    return json.loads(text)


def _options(premul, radius, fill, compress, strip) -> tuple:
    """process_file's options as _halofix takes them, checked as process_file checks them."""
    if premul and (radius is not None or fill != "mean"):
        raise ValueError(f"{'radius' if radius is not None else 'fill'} applies to dilate only")
    return (
        bool(premul),
        _radius_of(radius),
        _choice("fill", fill, _FILLS),
        _choice("compress", compress, _COMPRESSIONS),
        bool(strip),
    )


def _record_of_plan(file: PlannedFile) -> dict:
    """The -json record of a planned file that is never read: failed, or skipped."""
    text = _halofix.record_unread(
        _path_bytes(file.input),
        _path_bytes(file.output) if file.output is not None else b"",
        os.fsencode(file.error or ""),
        os.fsencode(file.skipped or ""),
    )
    return json.loads(text)
