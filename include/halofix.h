/* halofix: spreads colour into the fully transparent pixels of an image, or premultiplies
 * colour by alpha, and writes 8-bit RGBA PNG files. The library behind the command-line
 * tool: every result is byte for byte what the tool gives for the same input and options.
 *
 * Pixels, everywhere in this API: width x height pixels of four bytes R, G, B, A, rows
 * from top to bottom, each row `stride` bytes after the start of the one before
 * (stride >= width * 4; the bytes past width * 4 in a row are never read nor written).
 * Alpha 0 is fully transparent; any other alpha counts as visible. Width and height are
 * 1 to HALOFIX_MAX_SIDE (2^24, the longest side the tool reads).
 *
 * Threads: every function is reentrant and keeps no state between calls, so any number of
 * threads may call any of them at once. Several threads may read one buffer at once
 * (halofix_encode_png and halofix_save_png only read their pixels, halofix_decode_memory
 * its bytes); a buffer that halofix_dilate or halofix_premultiply is changing must be
 * neither read nor changed by another thread until the call returns. Nothing is printed,
 * no signal handler is installed and nothing ends the process.
 *
 * Failures: a function that can fail returns a halofix_status; those that take a
 * halofix_error (which may be null) also fill it with a message for people.
 *
 * Freeing: the library hands out memory in two places only, each freed by its own
 * function, never by free(): decoded pixels (halofix_image_free) and encoded PNG bytes
 * (halofix_free). Everything else (pixels given, halofix_error, halofix_options) belongs
 * to the caller and is never kept.
 *
 * Limits, each stated where it applies: sides of HALOFIX_MAX_SIDE (2^24) pixels at most
 * everywhere; decoding: at most 2^28 pixels and the format's own limits
 * (halofix_decode_file); encoding: PNG holds at most 1000000 pixels a side
 * (halofix_encode_png); saving: paths within 16 bytes of the system's limit
 * (halofix_save_png).
 */
#ifndef HALOFIX_H
#define HALOFIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALOFIX_VERSION_MAJOR 1
#define HALOFIX_VERSION_MINOR 0
#define HALOFIX_VERSION_PATCH 1
#define HALOFIX_VERSION_STRING "1.0.1"

/* The longest side, in pixels, that any function here takes: 2^24 (not in 1.0.1). */
#define HALOFIX_MAX_SIDE 16777216

#if defined(__GNUC__)
#define HALOFIX_API __attribute__((visibility("default")))
#else
#define HALOFIX_API
#endif

/* The version of the library linked, "MAJOR.MINOR.PATCH", which may be newer than the
 * header's HALOFIX_VERSION_STRING. Static storage; never freed. */
HALOFIX_API const char* halofix_version(void);

typedef enum halofix_status {
    HALOFIX_OK = 0,
    HALOFIX_INVALID_ARGUMENT = 1, /* a null pointer, a size or stride out of range, an unknown option,
                                     an output that is the input */
    HALOFIX_OUT_OF_MEMORY = 2,
    HALOFIX_CANNOT_OPEN = 3,      /* the input cannot be opened */
    HALOFIX_CANNOT_READ = 4,      /* reading the input failed part-way, a pipe sent too much, or the
                                     file was written to while it was read */
    HALOFIX_NOT_AN_IMAGE = 5,     /* no decoder recognises the content */
    HALOFIX_TOO_LARGE = 6,        /* its header declares more than the limits allow */
    HALOFIX_TRUNCATED = 7,        /* the data ends before the image it declares */
    HALOFIX_DAMAGED = 8,          /* recognised, but the data cannot be decoded */
    HALOFIX_ENCODE_FAILED = 9,    /* libpng or the encoder refused (wider or taller than 1000000) */
    HALOFIX_CANNOT_SAVE = 10      /* the output cannot be written or put in place */
} halofix_status;

/* What went wrong, for people: the tool's own wording, such as "truncated" or "cannot save
 * out.png: No space left on device". For HALOFIX_TOO_LARGE, declared_width and
 * declared_height hold the size the file's header declares; otherwise 0. The caller
 * allocates it (on the stack is fine) and owns it.
 *
 * The message is at most 511 bytes and a zero byte; empty after success. A file's name
 * too long for it loses its middle, cut between UTF-8 characters and marked "...", so that
 * the cause after it stays: "cannot save /art/.../leaf.png: No such file or directory". */
typedef struct halofix_error {
    halofix_status status;
    int declared_width;
    int declared_height;
    char message[512];
} halofix_error;

/* A short English name of a status, such as "truncated"; "unknown status" for a value
 * that is none. Static storage; never freed. */
HALOFIX_API const char* halofix_status_text(halofix_status status);

/* ---- Operations, in place on the caller's pixels ------------------------------------ */

typedef enum halofix_fill {
    HALOFIX_FILL_MEAN = 0,  /* -fill mean: each pass takes the mean of the pass before */
    HALOFIX_FILL_SMOOTH = 1 /* -fill smooth: beyond the first ring, a wider average further out */
} halofix_fill;

#define HALOFIX_RADIUS_ALL 0 /* -radius all: every transparent pixel */
/* No -radius: 1 with HALOFIX_FILL_MEAN, every pixel (HALOFIX_RADIUS_ALL) with
 * HALOFIX_FILL_SMOOTH, as on the command line. */
#define HALOFIX_RADIUS_DEFAULT (-1)

/* The dilation, the command line's default operation, in place: every fully transparent
 * pixel within `radius` steps of the visible ones (1 to 65535, HALOFIX_RADIUS_ALL or
 * HALOFIX_RADIUS_DEFAULT) takes a colour from them, as `fill` says; the others become
 * (0, 0, 0, 0). Alpha never changes. Byte for byte what `halofix -radius N -fill F` writes.
 * HALOFIX_INVALID_ARGUMENT or HALOFIX_OUT_OF_MEMORY (its working memory, up to one byte a
 * pixel, or a fifth of the image for the smooth fill) leave the pixels unchanged, except
 * that memory running out in the middle of a large radius may leave them part-way done. */
HALOFIX_API halofix_status halofix_dilate(uint8_t* pixels, int width, int height, size_t stride, int radius,
                                          halofix_fill fill);

/* Multiplies R, G and B of every pixel by its alpha / 255, remainder dropped, in place, as
 * `halofix -premul` does. Fails only with HALOFIX_INVALID_ARGUMENT. */
HALOFIX_API halofix_status halofix_premultiply(uint8_t* pixels, int width, int height, size_t stride);

/* ---- Measuring the halo ---------------------------------------------------------------- */

/* How much halo `result` shows against `original`, the image it was made from, when it is
 * scaled down: the measure of `halofix -measure` and of the project's quality benchmark.
 * Both images are width x height and only read; each has its own stride. For window sizes
 * 2, 4, 8 and 16, every window at every offset is averaged with straight alpha, as a box
 * mip level or bilinear filtering shows it, and compared with the colour the original's
 * visible pixels give there (premultiplied by alpha, divided back); over the windows whose
 * alpha is above 0.02 and below 0.98, the mean error over R, G and B in 0-255 units,
 * weighted by the window's alpha, goes to halo[0] to halo[3] in that order. A size at which
 * no window is that partly transparent shows no halo: 0. Only the original's alpha is read
 * (halofix never changes alpha). measure(original, original) is the halo the image shows
 * as it is. The result is read as straight alpha, as dilation writes it; premultiplied
 * pixels would need premultiplied filtering, which this does not model. The working memory
 * (17 rows of sums, 56 bytes a column each) is the library's, freed before the call
 * returns. Fails with HALOFIX_INVALID_ARGUMENT (a null pointer, a size or stride out of
 * range) or HALOFIX_OUT_OF_MEMORY; halo[] is then all 0. The same figures, to the last
 * bit, on every build of the library. */
HALOFIX_API halofix_status halofix_measure_halo(const uint8_t* original, size_t original_stride, const uint8_t* result,
                                                size_t result_stride, int width, int height, double halo[4]);

/* ---- Decoding ------------------------------------------------------------------------ */

/* A decoded image: pixels with stride width * 4, allocated by the library. */
typedef struct halofix_image {
    uint8_t* pixels;
    int width;
    int height;
    size_t stride;
    int channels_in_file; /* what the decoder reports of the file: 1 grey, 2 grey + alpha, 3 RGB,
                             4 RGBA; a transparent colour (tRNS) counts as alpha */
} halofix_image;

/* Decodes the file at `path` (PNG, JPEG, BMP, TGA, PSD, HDR, PNM, GIF, PIC, recognised by
 * content; a pipe or device too) into `image`, with the tool's refusals: a file whose data
 * ends before the image its header declares is HALOFIX_TRUNCATED, never padded. On success
 * the caller owns image->pixels and frees them with halofix_image_free (not free()). On
 * failure `image` is zeroed and nothing needs freeing.
 *
 * Limits, refused from the header as HALOFIX_TOO_LARGE before anything is allocated:
 * 2^28 pixels (16384 x 16384) and HALOFIX_MAX_SIDE a side in any format; 16-bit PNG
 * 8 x w x h <= 2^31 - 1, and 8 x w x (h + 1) for 16-bit RGBA; Radiance HDR
 * 16 x w x h <= 2^31 - 1; JPEG, GIF, TGA and PIC 65535 a side, as their headers hold. A
 * pipe or device may send at most 4 GiB (HALOFIX_CANNOT_READ beyond). Peak memory stays
 * below 20 bytes a declared pixel plus 64 MB. */
HALOFIX_API halofix_status halofix_decode_file(const char* path, halofix_image* image, halofix_error* error);

/* The same for `size` encoded bytes in memory, which are only read, with the same limits. */
HALOFIX_API halofix_status halofix_decode_memory(const void* bytes, size_t size, halofix_image* image,
                                                 halofix_error* error);

/* Frees the pixels that halofix_decode_* allocated and zeroes `image`. A null pointer or a
 * zeroed image is fine. */
HALOFIX_API void halofix_image_free(halofix_image* image);

/* ---- Encoding and saving ------------------------------------------------------------- */

typedef enum halofix_compression {
    HALOFIX_COMPRESS_DEFAULT = 0, /* -compress default: libpng's own output at its defaults */
    HALOFIX_COMPRESS_FAST = 1,    /* -compress fast */
    HALOFIX_COMPRESS_SMALL = 2    /* -compress small */
} halofix_compression;

/* Encodes the pixels, which are only read, as a non-interlaced PNG in memory: the bytes
 * the tool would save. DEFAULT and FAST write 8-bit RGBA. SMALL writes the smallest file
 * that decodes to exactly the same RGBA pixels: palette (with tRNS for entries not
 * opaque), grey, grey + alpha or RGB, at 1, 2 or 4 bits for palette and grey where the
 * values allow, or 8-bit RGBA; never larger than DEFAULT's file. On success *png points
 * to *png_size bytes that the caller frees with halofix_free (not free()); on failure *png
 * is null and *png_size 0. FAST and SMALL work on a copy of the pixels that the library
 * allocates and frees. PNG holds at most 1000000 pixels a side (libpng's limit): a wider or
 * taller image is HALOFIX_ENCODE_FAILED at every level. */
HALOFIX_API halofix_status halofix_encode_png(const uint8_t* pixels, int width, int height, size_t stride,
                                              halofix_compression compression, void** png, size_t* png_size,
                                              halofix_error* error);

/* Frees what halofix_encode_png handed out. A null pointer is fine. */
HALOFIX_API void halofix_free(void* memory);

/* Saves the pixels, which are only read, as a PNG at `path` the way the tool does: a
 * temporary file beside it renamed into place once complete (links followed; permissions,
 * owner and group kept), or where that cannot work a rewrite in place; a pipe or device
 * is written directly. A failure leaves `path` as it was. Folders are not created. A path
 * that comes within 16 bytes of the system's limit (PATH_MAX, 4096 on Linux) cannot be
 * saved, as its temporary file's name would pass it: HALOFIX_CANNOT_SAVE, "File name too
 * long". The same limits as halofix_encode_png. */
HALOFIX_API halofix_status halofix_save_png(const char* path, const uint8_t* pixels, int width, int height,
                                            size_t stride, halofix_compression compression, halofix_error* error);

/* ---- The whole run for one file ------------------------------------------------------ */

typedef enum halofix_operation {
    HALOFIX_DILATE = 0,     /* the default */
    HALOFIX_PREMULTIPLY = 1 /* -premul */
} halofix_operation;

/* The options of a run, the command line's. Set them with halofix_options_init first, so
 * that `size` says which version of the struct the caller knows and fields added later
 * take their defaults. */
typedef struct halofix_options {
    size_t size; /* sizeof(halofix_options) as the caller's header has it */
    halofix_operation operation;
    int radius; /* as halofix_dilate's; dilation only */
    halofix_fill fill;
    halofix_compression compression;
    /* Not in 1.0.1. Nonzero: write only the pixels, as -strip. 0, the default: a PNG
     * input's chunks that stay true of the output (colour space, physical size and
     * offsets, text, Exif, chunks marked safe to copy) are kept, as the tool keeps them. */
    int strip;
} halofix_options;

/* The defaults (dilate, HALOFIX_RADIUS_DEFAULT, mean fill, default compression, strip 0)
 * in the first `size` bytes of `options`, the struct as the caller knows it; `size` is
 * recorded in options->size. Nothing is written when `size` cannot hold `size` itself. */
HALOFIX_API void halofix_options_init_sized(halofix_options* options, size_t size);

/* The same, for a caller built against this header: the macro passes the size of the
 * caller's struct, so that the library never writes past it. (The function of this name
 * is 1.0's entry point, kept for programs built against it: it fills only 1.0's fields.) */
HALOFIX_API void halofix_options_init(halofix_options* options);
#define halofix_options_init(options) halofix_options_init_sized((options), sizeof *(options))

/* Decodes `input`, applies the operation and saves `output`, as `halofix [options] input
 * output` does, with the same file written; `options` may be null for the defaults, and
 * the limits are those of halofix_decode_file and halofix_save_png. An output that is the
 * input file is refused (HALOFIX_INVALID_ARGUMENT) before anything is read: two names of
 * one existing file (links, "./" and the like), and, as for the tool, two names that
 * differ only in the case of ASCII letters ("Leaf.PNG" and "leaf.png"), even where the
 * file system tells them apart; so is HALOFIX_PREMULTIPLY with a radius other than
 * HALOFIX_RADIUS_DEFAULT or with HALOFIX_FILL_SMOOTH, as the command line refuses -premul
 * with -radius or -fill. `channels_in_file`, if not null, is set to the decoder's report
 * (0 when nothing decoded), so that the caller can warn of a missing alpha channel. */
HALOFIX_API halofix_status halofix_process_file(const char* input, const char* output,
                                                const halofix_options* options, int* channels_in_file,
                                                halofix_error* error);

#ifdef __cplusplus
}
#endif

#endif
