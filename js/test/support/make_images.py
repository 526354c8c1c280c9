"""Writes the test images of the npm package's tests into a folder, and prints a JSON list
of them: every kind of file the decoder reads (PNG of each colour type, bit depth and
interlacing, with and without tRNS, with kept and dropped chunks; JPEG, GIF, BMP, TGA,
PNM, PSD, HDR) and files it refuses (cut short, not an image, too large, damaged).

    /usr/bin/python3 make_images.py FOLDER

PNG, PSD, HDR, PNM and some BMP layouts are written here byte by byte, so that each
layout is exactly the one named; JPEG, GIF, TGA and the usual BMP layouts by Pillow.
"""

import io
import json
import math
import struct
import sys
import zlib
from pathlib import Path

import numpy as np
from PIL import Image, ImageCms

WIDTH, HEIGHT = 45, 37  # odd sizes: partial interlacing passes, bit-packed rows with padding


def texture(width, height, seed):
    """RGBA like a sprite: smooth colour with some noise, an opaque blob with a soft edge,
    and junk colour in the fully transparent pixels (what the tool replaces)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    rgb = np.stack([
        128 + 100 * np.sin(x / 7 + seed),
        128 + 100 * np.cos(y / 5),
        128 + 90 * np.sin((x + y) / 9),
    ], axis=-1) + rng.normal(0, 6, (height, width, 3))
    distance = np.hypot(x - width * 0.45, y - height * 0.5)
    alpha = np.clip((min(width, height) * 0.32 - distance) * 60, 0, 255)
    pixels = np.dstack([np.clip(rgb, 0, 255), alpha]).astype(np.uint8)
    clear = pixels[..., 3] == 0
    pixels[clear, :3] = rng.integers(0, 256, (int(clear.sum()), 3), dtype=np.uint8)
    return pixels


# --- PNG, written here: every colour type, depth, interlacing, filter and chunk layout ---

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def filtered(raw, prior, bpp, kind):
    """One row under PNG filter `kind` (0 to 4), from the unfiltered bytes."""
    raw = raw.astype(np.int32)
    prior = prior.astype(np.int32)

    def shifted(row):
        return np.concatenate([np.zeros(bpp, np.int32), row[:-bpp]]) if len(row) > bpp else np.zeros_like(row)

    left, upper_left = shifted(raw), shifted(prior)
    if kind == 0:
        out = raw
    elif kind == 1:
        out = raw - left
    elif kind == 2:
        out = raw - prior
    elif kind == 3:
        out = raw - (left + prior) // 2
    else:
        p = left + prior - upper_left
        pa, pb, pc = np.abs(p - left), np.abs(p - prior), np.abs(p - upper_left)
        predictor = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, prior, upper_left))
        out = raw - predictor
    return bytes([kind]) + (out & 0xFF).astype(np.uint8).tobytes()


def packed_rows(samples, depth):
    """Rows of samples (height, width, channels) as PNG stores them: big-endian at 16 bits,
    several to a byte below 8, each row padded to a whole byte."""
    height, width, channels = samples.shape
    if depth == 16:
        return [row.astype(">u2").tobytes() for row in samples.reshape(height, width * channels)]
    if depth == 8:
        return [row.astype(np.uint8).tobytes() for row in samples.reshape(height, width * channels)]
    per_byte = 8 // depth
    rows = []
    for row in samples.reshape(height, width * channels).astype(np.uint8):
        padded = np.concatenate([row, np.zeros((-len(row)) % per_byte, np.uint8)]).reshape(-1, per_byte)
        shifts = np.arange(per_byte - 1, -1, -1) * depth
        rows.append((padded << shifts).sum(axis=1).astype(np.uint8).tobytes())
    return rows


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png_bytes(samples, colour_type, depth, interlaced=False, before=(), after=(), palette=None, trns=None):
    """A PNG of `samples` (height, width, channels as the colour type has them), every
    filter used in turn; `before` and `after` are chunks (kind, data) around IDAT."""
    height, width, channels = samples.shape
    bpp = max(1, channels * depth // 8)
    images = [samples]
    if interlaced:
        images = [samples[y0::dy, x0::dx] for x0, y0, dx, dy in ADAM7]
    data = b""
    kind = 0
    for image in images:
        if image.shape[0] == 0 or image.shape[1] == 0:
            continue
        prior = None
        for row in packed_rows(image, depth):
            raw = np.frombuffer(row, np.uint8)
            data += filtered(raw, prior if prior is not None else np.zeros_like(raw), bpp, kind % 5)
            kind += 1
            prior = raw
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0,
                                                            1 if interlaced else 0))
    for kind_name, body in before:
        out += chunk(kind_name, body)
    if palette is not None:
        out += chunk(b"PLTE", bytes(np.asarray(palette, np.uint8).reshape(-1)))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    compressed = zlib.compress(data, 9)
    # Two IDAT chunks: a decoder must join them.
    out += chunk(b"IDAT", compressed[: len(compressed) // 2]) + chunk(b"IDAT", compressed[len(compressed) // 2:])
    for kind_name, body in after:
        out += chunk(kind_name, body)
    return out + chunk(b"IEND", b"")


def grey_of(rgba):
    return (rgba[..., 0].astype(np.uint32) * 3 + rgba[..., 1].astype(np.uint32) * 5 + rgba[..., 2]) // 9


def wide(samples8, seed):
    """16-bit samples whose high byte is the 8-bit value and whose low byte is noise: the
    decoder must keep the high byte."""
    rng = np.random.default_rng(seed)
    return samples8.astype(np.uint16) * 256 + rng.integers(0, 256, samples8.shape, dtype=np.uint16)


def png_files(rgba):
    files = {}
    clear = rgba[..., 3] == 0
    grey = grey_of(rgba)
    for depth in (1, 2, 4, 8, 16):
        top = (1 << min(depth, 8)) - 1
        values = (grey * top // 255).astype(np.uint16)
        samples = wide(values, depth) if depth == 16 else values
        files[f"grey{depth}"] = dict(samples=samples[..., None], colour_type=0, depth=depth)
    # Grey and RGB with a tRNS colour: the transparent pixels hold exactly that value.
    for depth in (8, 16):
        key = 0x1234 if depth == 16 else 0x12
        samples = grey.astype(np.uint16) if depth == 8 else wide(grey, 3)
        samples = np.where(samples == key, key + 1, samples)
        samples[clear] = key
        files[f"grey{depth}_trns"] = dict(samples=samples[..., None], colour_type=0, depth=depth,
                                          trns=struct.pack(">H", key))
        rgb = rgba[..., :3].astype(np.uint16) if depth == 8 else wide(rgba[..., :3], 4)
        rgb[clear] = (key, 2 * key % (1 << depth), 3 * key % (1 << depth))
        files[f"rgb{depth}_trns"] = dict(samples=rgb, colour_type=2, depth=depth,
                                         trns=struct.pack(">HHH", *(int(v) for v in rgb[clear][0])))
        files[f"rgb{depth}"] = dict(samples=rgba[..., :3] if depth == 8 else wide(rgba[..., :3], 5),
                                    colour_type=2, depth=depth)
        grey_alpha = np.dstack([grey, rgba[..., 3]]).astype(np.uint8)
        files[f"grey_alpha{depth}"] = dict(samples=grey_alpha if depth == 8 else wide(grey_alpha, 6),
                                           colour_type=4, depth=depth)
        files[f"rgba{depth}"] = dict(samples=rgba if depth == 8 else wide(rgba, 7), colour_type=6, depth=depth)
    # Palettes with colours of every opacity; index 0 is fully transparent.
    rng = np.random.default_rng(11)
    for depth in (1, 2, 4, 8):
        count = 1 << depth
        palette = rng.integers(0, 256, (count, 3))
        alphas = np.full(count, 255)
        alphas[0] = 0
        alphas[1 : max(2, count // 4)] = rng.integers(1, 255, max(2, count // 4) - 1)
        indices = ((grey.astype(np.int64) * 7 + np.arange(WIDTH)) % (count - 1) + 1).astype(np.uint8)
        indices[clear] = 0
        files[f"palette{depth}_trns"] = dict(samples=indices[..., None], colour_type=3, depth=depth,
                                             palette=palette, trns=bytes(alphas.astype(np.uint8)[: max(2, count // 4)]))
        if depth in (2, 8):
            files[f"palette{depth}"] = dict(samples=indices[..., None], colour_type=3, depth=depth, palette=palette)
    images = {}
    for name, layout in files.items():
        for interlaced in (False, True):
            args = dict(layout)
            images[f"png_{name}{'_interlaced' if interlaced else ''}.png"] = png_bytes(
                args.pop("samples"), args.pop("colour_type"), args.pop("depth"), interlaced=interlaced, **args)
    return images


def icc_profile(colour_space):
    profile = bytearray(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())
    profile[16:20] = colour_space
    return bytes(profile)


def metadata_files(rgba):
    """PNGs with chunks the tool keeps (colour space, physical size, text, Exif, a private
    safe-to-copy chunk, some after the image data) and drops (time, background, an unsafe
    private chunk, sRGB beside a profile, a grey profile on RGBA output)."""
    rgb_profile = zlib.compress(icc_profile(b"RGB "))
    kept = [
        (b"gAMA", struct.pack(">I", 45455)),
        (b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)),
        (b"iCCP", b"sRGB profile\0\0" + rgb_profile),
        (b"sRGB", b"\0"),
        (b"pHYs", struct.pack(">IIB", 2835, 2835, 1)),
        (b"oFFs", struct.pack(">iiB", 12, -7, 0)),
        (b"tEXt", b"Title\0A leaf, for the tests"),
        (b"zTXt", b"Comment\0\0" + zlib.compress(b"compressed text " * 20)),
        (b"iTXt", "Author\0\0\0en\0Autor\0Zo\u00eb".encode()),
        (b"tIME", struct.pack(">HBBBBB", 2024, 5, 17, 12, 30, 0)),
        (b"bKGD", struct.pack(">HHH", 10, 20, 30)),
        (b"prVt", b"game sprite offset 3 4"),
        (b"prVT", b"not safe to copy"),
    ]
    after = [(b"tEXt", b"Software\0written after the image data"), (b"eXIf", b"MM\0*\0\0\0\x08\0\0")]
    grey_profile = [(b"iCCP", b"grey profile\0\0" + zlib.compress(icc_profile(b"GRAY"))), (b"pHYs", struct.pack(">IIB", 72, 72, 0))]
    grey = grey_of(rgba)
    return {
        "meta_rgba.png": png_bytes(rgba, 6, 8, before=kept, after=after),
        "meta_palette_interlaced.png": png_bytes(
            (np.arange(WIDTH * HEIGHT).reshape(HEIGHT, WIDTH, 1) % 5).astype(np.uint8), 3, 4, interlaced=True,
            before=kept[:4], after=after, palette=[[0, 0, 0], [200, 30, 30], [30, 200, 30], [30, 30, 200], [9, 9, 9]],
            trns=b"\0\x80"),
        "meta_grey_profile.png": png_bytes(np.dstack([grey, rgba[..., 3]]).astype(np.uint8), 4, 8, before=grey_profile),
    }


# --- Other formats ---

def pillow(image, format_name, **options):
    out = io.BytesIO()
    image.save(out, format_name, **options)
    return out.getvalue()


def pillow_files(rgba):
    rgb = Image.fromarray(rgba[..., :3].copy(), "RGB")
    with_alpha = Image.fromarray(rgba, "RGBA")
    grey = Image.fromarray(grey_of(rgba).astype(np.uint8), "L")
    palette = with_alpha.convert("RGB").quantize(64)
    indices = np.asarray(palette).copy()
    indices[rgba[..., 3] == 0] = 63
    palette_image = Image.fromarray(indices, "P")
    palette_image.putpalette(palette.getpalette())
    return {
        "jpeg_baseline_420.jpg": pillow(rgb, "JPEG", quality=90, subsampling=2),
        "jpeg_444.jpg": pillow(rgb, "JPEG", quality=95, subsampling=0),
        "jpeg_progressive.jpg": pillow(rgb, "JPEG", quality=85, progressive=True),
        "jpeg_grey.jpg": pillow(grey, "JPEG", quality=90),
        "jpeg_optimised_422.jpg": pillow(rgb, "JPEG", quality=80, subsampling=1, optimize=True),
        "gif_transparent.gif": pillow(palette_image, "GIF", transparency=63, interlace=False),
        "gif_interlaced.gif": pillow(palette_image, "GIF", transparency=63, interlace=True),
        "bmp_rgb24.bmp": pillow(rgb, "BMP"),
        "bmp_rgba32.bmp": pillow(with_alpha, "BMP"),
        "bmp_grey8.bmp": pillow(grey, "BMP"),
        "bmp_palette8.bmp": pillow(palette_image, "BMP"),
        "bmp_mono1.bmp": pillow(grey.point(lambda v: 255 if v > 128 else 0).convert("1"), "BMP"),
        "tga_rgba.tga": pillow(with_alpha, "TGA"),
        "tga_rgba_rle.tga": pillow(with_alpha, "TGA", compression="tga_rle"),
        "tga_rgb_rle.tga": pillow(rgb, "TGA", compression="tga_rle"),
        "tga_grey.tga": pillow(grey, "TGA"),
        "tga_palette_rle.tga": pillow(palette_image, "TGA", compression="tga_rle"),
    }


def bmp_bytes(width, height, bits, pixel_rows, masks=None, palette=None, top_down=False):
    """A BMP with a BITMAPINFOHEADER (BI_BITFIELDS with `masks`), rows given bottom up
    unless top_down, each padded to 4 bytes here."""
    rows = b"".join(row + b"\0" * ((-len(row)) % 4) for row in pixel_rows)
    colours = b"" if palette is None else b"".join(bytes([b, g, r, 0]) for r, g, b in palette)
    extra = b"" if masks is None else struct.pack("<3I", *masks)
    offset = 14 + 40 + len(extra) + len(colours)
    header = struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, bits,
                       0 if masks is None else 3, len(rows), 2835, 2835, 0 if palette is None else len(palette), 0)
    return header + info + extra + colours + rows


def handmade_bmp_files(rgba):
    height, width, _ = rgba.shape
    r, g, b = (rgba[..., i].astype(np.uint16) for i in range(3))
    rgb565 = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)
    rgb555 = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)
    indices = (grey_of(rgba) // 16).astype(np.uint8)
    nibbles = [bytes((row[0::2] << 4) | np.concatenate([row[1::2], np.zeros(len(row) % 2, np.uint8)])) for row in indices]
    bgra = rgba[..., [2, 1, 0, 3]]
    return {
        "bmp_rgb565.bmp": bmp_bytes(width, height, 16, [row.astype("<u2").tobytes() for row in rgb565[::-1]],
                                    masks=(0xF800, 0x07E0, 0x001F)),
        "bmp_rgb555.bmp": bmp_bytes(width, height, 16, [row.astype("<u2").tobytes() for row in rgb555[::-1]]),
        "bmp_palette4.bmp": bmp_bytes(width, height, 4, nibbles[::-1], palette=[(i * 17, i * 17, 255 - i * 17) for i in range(16)]),
        "bmp_bgra32_top_down.bmp": bmp_bytes(width, height, 32, [row.tobytes() for row in bgra], top_down=True),
    }


def pnm_bytes(rgba, grey, maxval):
    height, width, _ = rgba.shape
    samples = (grey_of(rgba)[..., None] if grey else rgba[..., :3]).astype(np.uint32) * maxval // 255
    body = samples.astype(">u2" if maxval > 255 else np.uint8).tobytes()
    return f"P{5 if grey else 6}\n# made by the tests\n{width} {height}\n{maxval}\n".encode() + body


def packbits(row):
    """PackBits, as Photoshop compresses rows: runs of 3 or more as repeats, the rest literal."""
    out = bytearray()
    i = 0
    while i < len(row):
        run = 1
        while i + run < len(row) and run < 128 and row[i + run] == row[i]:
            run += 1
        if run >= 3:
            out += bytes([257 - run, row[i]])
            i += run
            continue
        start = i
        while i < len(row) and i - start < 128:
            if i + 2 < len(row) and row[i] == row[i + 1] == row[i + 2]:
                break
            i += 1
        out += bytes([i - start - 1]) + bytes(row[start:i])
    return bytes(out)


def psd_bytes(rgba, channels, depth, run_length):
    """A Photoshop file in RGB mode: only the merged image, channel planes R, G, B (, A)."""
    height, width, _ = rgba.shape
    planes = [rgba[..., c] for c in range(channels)]
    if depth == 16:
        planes = [wide(plane, 20 + c) for c, plane in enumerate(planes)]
    header = struct.pack(">4sH6xHIIHH", b"8BPS", 1, channels, height, width, depth, 3)
    sections = struct.pack(">III", 0, 0, 0)  # colour mode data, image resources, layers
    if not run_length:
        data = struct.pack(">H", 0) + b"".join(p.astype(">u2" if depth == 16 else np.uint8).tobytes() for p in planes)
    else:
        rows = [packbits(row.tobytes()) for plane in planes for row in plane]
        data = struct.pack(">H", 1) + b"".join(struct.pack(">H", len(r)) for r in rows) + b"".join(rows)
    return header + sections + data


def rgbe(rgb):
    """Radiance's shared-exponent pixels from linear floats."""
    top = rgb.max(axis=-1)
    mantissa, exponent = np.frexp(top)
    scale = np.where(top > 1e-32, mantissa * 256.0 / np.where(top > 0, top, 1), 0)
    out = np.zeros(rgb.shape[:-1] + (4,), np.uint8)
    out[..., :3] = np.clip(rgb * scale[..., None], 0, 255).astype(np.uint8)
    out[..., 3] = np.where(top > 1e-32, exponent + 128, 0)
    return out


def hdr_bytes(rgba, run_length):
    height, width, _ = rgba.shape
    pixels = rgbe((rgba[..., :3].astype(np.float64) / 255) ** 2.2 * 4)
    head = f"#?RADIANCE\n# made by the tests\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=1.0\n\n-Y {height} +X {width}\n".encode()
    if not run_length:
        return head + pixels.tobytes()
    body = bytearray()
    for row in pixels:
        body += bytes([2, 2, width >> 8, width & 255])
        for c in range(4):
            values = row[:, c]
            i = 0
            while i < width:
                run = 1
                while i + run < width and run < 127 and values[i + run] == values[i]:
                    run += 1
                if run >= 3:
                    body += bytes([128 + run, values[i]])
                    i += run
                    continue
                start = i
                while i < width and i - start < 128 and not (i + 2 < width and values[i] == values[i + 1] == values[i + 2]):
                    i += 1
                body += bytes([i - start]) + bytes(values[start:i])
    return head + bytes(body)


def other_files(rgba):
    return {
        "pnm_rgb.ppm": pnm_bytes(rgba, False, 255),
        "pnm_grey.pgm": pnm_bytes(rgba, True, 255),
        "pnm_rgb_maxval1000.ppm": pnm_bytes(rgba, False, 1000),
        "pnm_grey_maxval65535.pgm": pnm_bytes(rgba, True, 65535),
        "pnm_rgb_maxval31.ppm": pnm_bytes(rgba, False, 31),
        "psd_rgba8.psd": psd_bytes(rgba, 4, 8, False),
        "psd_rgba8_rle.psd": psd_bytes(rgba, 4, 8, True),
        "psd_rgb8_rle.psd": psd_bytes(rgba, 3, 8, True),
        "psd_rgba16.psd": psd_bytes(rgba, 4, 16, False),
        "hdr_flat.hdr": hdr_bytes(rgba, False),
        "hdr_rle.hdr": hdr_bytes(rgba, True),
    }


# --- Files the decoder refuses ---

def header_only_png(width, height, depth=8, colour_type=6):
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0))


def refused_files(good):
    png = good["png_rgba8.png"]
    jpeg = good["jpeg_baseline_420.jpg"]
    idat = png.index(b"IDAT")
    corrupt = bytearray(zlib.compress(b"\0" * 10))
    corrupt[2:6] = b"\xff\xff\xff\xff"
    bad_zlib = header_only_png(8, 8) + chunk(b"IDAT", bytes(corrupt)) + chunk(b"IEND", b"")
    return {
        "bad_empty.png": b"",
        "bad_text.txt": b"this is a list of things to do, not an image\n",
        "bad_png_cut_in_data.png": png[: idat + 60],
        "bad_png_cut_in_header.png": png[:20],
        "bad_jpeg_cut.jpg": jpeg[: len(jpeg) * 2 // 3],
        "bad_gif_cut.gif": good["gif_transparent.gif"][:200],
        "bad_bmp_cut.bmp": good["bmp_rgb24.bmp"][:1000],
        "bad_psd_cut.psd": good["psd_rgba8.psd"][:3000],
        "bad_tga_cut.tga": good["tga_rgba.tga"][:2000],
        "bad_hdr_cut.hdr": good["hdr_rle.hdr"][:900],
        "bad_pnm_cut.ppm": good["pnm_rgb.ppm"][:1500],
        "bad_png_huge.png": header_only_png(60000, 60000),
        "bad_png_over_2_28.png": header_only_png(16385, 16384),
        "bad_png16_over_limit.png": header_only_png(16384, 16384, depth=16),
        "bad_pnm_huge.ppm": b"P6\n70000 70000\n255\n",
        "bad_bmp_huge.bmp": bmp_bytes(40000, 40000, 24, []),
        "bad_png_zlib.png": bad_zlib,
        "bad_psd_greyscale.psd": good["psd_rgba8.psd"][:24] + b"\0\x01" + good["psd_rgba8.psd"][26:],
        "bad_pnm_plain_text.ppm": b"P3\n2 1\n255\n1 2 3 4 5 6\n",
    }


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    rgba = texture(WIDTH, HEIGHT, 1)
    good = {}
    good.update(png_files(rgba))
    good.update(metadata_files(rgba))
    good.update(pillow_files(rgba))
    good.update(handmade_bmp_files(rgba))
    good.update(other_files(rgba))
    # Large enough that the native tool compresses it in parts on several cores.
    good["large_rgba.png"] = png_bytes(texture(1100, 700, 2), 6, 8)
    # Indices past the palette, as real art has them: opaque black, as libpng and browsers decode them.
    good["png_index_past_palette.png"] = png_bytes(np.full((4, 4, 1), 7, np.uint8), 3, 8, palette=[[1, 2, 3], [4, 5, 6]])
    refused = refused_files(good)
    listing = []
    for name, data in {**good, **refused}.items():
        (folder / name).write_bytes(data)
        listing.append({"name": name, "refused": name in refused})
    json.dump(listing, sys.stdout)


if __name__ == "__main__":
    main()
