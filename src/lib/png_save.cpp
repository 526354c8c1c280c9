/*
 * Picks an encoder by level and runs it as the callback of write_with_kept_chunks, so the kept
 * chunks are spliced into either encoder's output; save_encoded supplies the stream when saving to
 * a path.
 */
#include "png_save.h"

bool write_png_at_level(std::FILE* stream, DecodedPixels& pixels, int width, int height, Compression level,
                        unsigned threads, const KeptChunks& kept, PngMessages& messages) {
    // An image libpng does not write goes to encode_png at every level.
    const bool libpng_level = level == Compression::standard || !libpng_writes(width, height);
    return write_with_kept_chunks(stream, kept, [&](std::FILE* spliced) {
        if (libpng_level) {
            return encode_png(spliced, pixels.get(), width, height, messages);
        }
        std::uint8_t* buffer = pixels.release();
        const bool encoded = encode_png_deflate(spliced, buffer, width, height, level, threads);
        // Done even when encoding failed, or the caller's `pixels` would stay empty.
        pixels.reset(buffer);
        return encoded;
    });
}

SaveResult save_png_at_level(const char* path, DecodedPixels& pixels, int width, int height, Compression level,
                              unsigned threads, const KeptChunks& kept) {
    return save_encoded(path, [&](std::FILE* stream, PngMessages& messages) {
        return write_png_at_level(stream, pixels, width, height, level, threads, kept, messages);
    });
}
