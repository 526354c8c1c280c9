# The compiled half of the package, as halofix/__init__.py calls it: pixels through the
# buffer protocol, options as the C API's numbers, paths as the file system's bytes.
from typing import Dict, List, Tuple

from typing_extensions import Buffer

MAX_SIDE: int
RADIUS_ALL: int
RADIUS_DEFAULT: int
FILL_MEAN: int
FILL_SMOOTH: int
COMPRESS_DEFAULT: int
COMPRESS_FAST: int
COMPRESS_SMALL: int
STATUSES: Dict[str, int]

class LibraryError(Exception):
    # args: (status, message as bytes, declared width, declared height)
    args: Tuple[int, bytes, int, int]

class DecodedPixels:
    """Pixels the library decoded, as a buffer of bytes; freed with the last view of them."""

    def __buffer__(self, flags: int, /) -> memoryview: ...

def version() -> str: ...
def dilate(array: Buffer, radius: int, fill: int, /) -> None: ...
def premultiply(array: Buffer, /) -> None: ...
def decode_file(path: bytes, /) -> Tuple[DecodedPixels, int, int, int]: ...
def decode_memory(data: Buffer, /) -> Tuple[DecodedPixels, int, int, int]: ...
def encode_png(array: Buffer, compression: int, /) -> bytes: ...
def measure_halo(original: Buffer, result: Buffer, /) -> Tuple[float, float, float, float]: ...
def process_file(
    input: bytes, output: bytes, premultiply: bool, radius: int, fill: int, compression: int, strip: bool, /
) -> int: ...
def plan_batch(
    inputs: List[bytes], output_folder: bytes, base: bytes, excludes: List[bytes], /
) -> Tuple[List[Tuple[bytes, bytes, bytes, bytes]], List[bytes]]: ...
def batch_file(
    input: bytes, output: bytes, premultiply: bool, radius: int, fill: int, compression: int, strip: bool, /
) -> bytes: ...
def record_unread(input: bytes, output: bytes, error: bytes, skipped: bytes, /) -> bytes: ...
