/* A program that uses libhalofix as any other would: only the installed header and library.
 * Built as C99 and, renamed, as C++.
 *
 *   consumer INPUT FOLDER
 *
 * writes into FOLDER what `halofix -radius 4` writes for INPUT, three ways: memory.png
 * (decode, dilate on rows with padding, encode -compress fast), saved.png (the same saved
 * with -compress small) and run.png (the whole run). Status 0 when every call did what its
 * documentation says. */
#include <halofix.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failed(const char* what, const halofix_error* error) {
    fprintf(stderr, "consumer: %s: %s\n", what, error != NULL ? error->message : "unexpected result");
    return 1;
}

int main(int argc, char** argv) {
    char path[4096];
    halofix_error error;
    halofix_image image;
    halofix_image junk;
    halofix_options options;
    const size_t padding = 12;
    size_t stride, row, png_size = 0; /* row: the bytes of a packed row */
    uint8_t* padded;
    void* png = NULL;
    FILE* file;
    int channels = 0;
    int width, height, y;

    if (argc != 3) {
        fprintf(stderr, "usage: consumer INPUT FOLDER\n");
        return 2;
    }
    if (strcmp(halofix_version(), HALOFIX_VERSION_STRING) != 0) {
        return failed("version", NULL);
    }
    if (halofix_decode_file(argv[1], &image, &error) != HALOFIX_OK) {
        return failed("decode", &error);
    }

    /* The pixels in rows with padding that the library must not touch. */
    stride = image.stride + padding;
    padded = (uint8_t*)malloc(stride * (size_t)image.height);
    if (padded == NULL) {
        return failed("malloc", NULL);
    }
    memset(padded, 0xab, stride * (size_t)image.height);
    for (y = 0; y < image.height; ++y) {
        memcpy(padded + (size_t)y * stride, image.pixels + (size_t)y * image.stride, image.stride);
    }
    width = image.width;
    height = image.height;
    row = image.stride;
    halofix_image_free(&image);
    if (image.pixels != NULL || halofix_dilate(padded, width, height, stride, 4, HALOFIX_FILL_MEAN) != HALOFIX_OK) {
        return failed("dilate", NULL);
    }
    for (y = 0; y < height; ++y) {
        size_t x;
        for (x = row; x < stride; ++x) {
            if (padded[(size_t)y * stride + x] != 0xab) {
                return failed("padding changed", NULL);
            }
        }
    }
    if (halofix_dilate(padded, width, height, row - 1, 4, HALOFIX_FILL_MEAN) !=
        HALOFIX_INVALID_ARGUMENT) {
        return failed("a short stride was taken", NULL);
    }

    if (halofix_encode_png(padded, width, height, stride, HALOFIX_COMPRESS_FAST, &png, &png_size,
                           &error) != HALOFIX_OK) {
        return failed("encode", &error);
    }
    snprintf(path, sizeof path, "%s/memory.png", argv[2]);
    file = fopen(path, "wb");
    if (file == NULL || fwrite(png, 1, png_size, file) != png_size || fclose(file) != 0) {
        return failed("write memory.png", NULL);
    }
    halofix_free(png);

    snprintf(path, sizeof path, "%s/saved.png", argv[2]);
    if (halofix_save_png(path, padded, width, height, stride, HALOFIX_COMPRESS_SMALL, &error) !=
        HALOFIX_OK) {
        return failed("save", &error);
    }
    {
        /* The measure, on rows with padding: four figures, none negative. */
        double halo[4] = {-1, -1, -1, -1};
        int scale;
        if (halofix_measure_halo(padded, stride, padded, stride, width, height, halo) != HALOFIX_OK) {
            return failed("measure", NULL);
        }
        for (scale = 0; scale < 4; ++scale) {
            if (!(halo[scale] >= 0)) {
                return failed("a halo figure below 0", NULL);
            }
        }
    }
    free(padded);

    halofix_options_init(&options);
    options.radius = 4;
    snprintf(path, sizeof path, "%s/run.png", argv[2]);
    if (halofix_process_file(argv[1], path, &options, &channels, &error) != HALOFIX_OK || channels != 4) {
        return failed("process", &error);
    }

    /* Failures come back as statuses with a message, and nothing to free. */
    if (halofix_decode_memory("not an image", 12, &junk, &error) != HALOFIX_NOT_AN_IMAGE || junk.pixels != NULL ||
        error.status != HALOFIX_NOT_AN_IMAGE || error.message[0] == '\0') {
        return failed("junk was decoded", NULL);
    }
    snprintf(path, sizeof path, "%s/missing/run.png", argv[2]);
    if (halofix_process_file(argv[1], path, NULL, NULL, &error) != HALOFIX_CANNOT_SAVE ||
        strstr(error.message, "No such file or directory") == NULL) {
        return failed("saved into a missing folder", &error);
    }
    printf("consumer: libhalofix %s, all calls as documented\n", halofix_version());
    return 0;
}
