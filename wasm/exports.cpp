// What the WebAssembly build exports beside the C API (include/halofix.h): the tool's
// whole run for one file, on bytes in memory, for the npm package's fix() and its command
// line. Files, folders and threads are the JavaScript side's: this build has neither a
// file system nor threads.

#include "api_terms.h"
#include "process_file.h"

#include <emscripten/em_js.h>
#include <emscripten/emscripten.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// The result of halofix_wasm_fix, read field by field from JavaScript (js/src/wasm.js):
// eight 4-byte fields, in this order.
struct halofix_wasm_run {
    std::int32_t status;            // a halofix_status
    std::int32_t channels_in_file;  // the decoder's report, 0 when nothing decoded
    std::int32_t width;             // the image's; for HALOFIX_TOO_LARGE what its header declares
    std::int32_t height;
    std::uint8_t* png;              // the PNG when status is HALOFIX_OK, else null
    std::uint32_t png_size;
    // What the run said, in order: per message one byte, the MessageKind plus '0', then
    // its text and a zero byte.
    char* messages;
    std::uint32_t messages_size;
};
static_assert(sizeof(halofix_wasm_run) == 32, "the JavaScript side reads eight 4-byte fields");

// Tells the JavaScript side that a step of the run starts: Module.onStep(step, pixels,
// width, height), where step is a RunStep (0 decode, 1 operation, 2 encode) and pixels the
// address of the run's RGBA pixels in this instance's memory, rows width × 4 bytes apart,
// only to be read during the call (0 before the decode). Whoever owns the instance sets
// it (the page's worker reports progress and draws previews from it); unset, nothing
// happens.
EM_JS(void, halofix_wasm_step, (int step, const std::uint8_t* pixels, int width, int height), {
    if (Module["onStep"]) Module["onStep"](step, pixels, width, height);
});

namespace {

// The library encodes into a memory stream (open_memstream), whose buffer musl doubles as it
// grows: a 300 MB PNG would take 512 MB, on top of the image, in a memory that never
// shrinks. This one grows by a quarter, so that the largest image's run needs a few hundred
// megabytes less. Writes only, in order, as the encoders write.
struct GrowingBuffer {
    char** buffer;
    std::size_t* size;
    char* data;
    std::size_t length;
    std::size_t capacity;
};

ssize_t write_growing(void* cookie, const char* bytes, std::size_t count) {
    auto& stream = *static_cast<GrowingBuffer*>(cookie);
    if (stream.length + count + 1 > stream.capacity) {
        const std::size_t wanted = stream.length + count + 1;
        const std::size_t capacity = std::max(wanted, stream.capacity + stream.capacity / 4 + (1u << 16));
        auto* grown = static_cast<char*>(std::realloc(stream.data, capacity));
        if (grown == nullptr) {
            return -1;  // the stream's error: the encoder reports it
        }
        stream.data = grown;
        stream.capacity = capacity;
    }
    std::memcpy(stream.data + stream.length, bytes, count);
    stream.length += count;
    stream.data[stream.length] = '\0';
    *stream.buffer = stream.data;
    *stream.size = stream.length;
    return static_cast<ssize_t>(count);
}

int close_growing(void* cookie) {
    std::free(cookie);  // the buffer is the caller's now
    return 0;
}

}  // namespace

extern "C" std::FILE* open_memstream(char** buffer, std::size_t* size) {
    auto* stream = static_cast<GrowingBuffer*>(std::calloc(1, sizeof(GrowingBuffer)));
    if (stream == nullptr) {
        return nullptr;
    }
    stream->buffer = buffer;
    stream->size = size;
    stream->data = static_cast<char*>(std::malloc(1));
    if (stream->data == nullptr) {
        std::free(stream);
        return nullptr;
    }
    stream->data[0] = '\0';
    stream->capacity = 1;
    *buffer = stream->data;
    *size = 0;
    std::FILE* file = fopencookie(stream, "w", {nullptr, write_growing, nullptr, close_growing});
    if (file == nullptr) {
        std::free(stream->data);
        std::free(stream);
    }
    return file;
}

namespace {

void fill_run(halofix_wasm_run& run, const FileOutcome& outcome, EncodedPng& png) {
    run.status = status_of(outcome);
    run.channels_in_file = outcome.channels_in_file;
    run.width = outcome.width;
    run.height = outcome.height;
    std::string said;
    for (const Message& message : outcome.messages) {
        said += static_cast<char>('0' + static_cast<int>(message.kind));
        said += message.text;
        said += '\0';
    }
    run.messages = static_cast<char*>(std::malloc(said.size() + 1));
    if (run.messages == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(run.messages, said.data(), said.size());
    run.messages_size = static_cast<std::uint32_t>(said.size());
    if (run.status == HALOFIX_OK) {
        run.png_size = static_cast<std::uint32_t>(png.size);
        run.png = png.bytes.release();
    }
}

}  // namespace

extern "C" {

// The CRC-32 of `size` bytes (zlib's, as a zip file records it), for the page's zip.
EMSCRIPTEN_KEEPALIVE std::uint32_t halofix_wasm_crc32(const std::uint8_t* bytes, std::size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt at a time.
    for (std::size_t done = 0; done < size;) {
        const auto part = static_cast<uInt>(std::min<std::size_t>(size - done, 1u << 30));
        crc = crc32(crc, bytes + done, part);
        done += part;
    }
    return static_cast<std::uint32_t>(crc);
}

// Frees a run and what it holds. A null pointer is fine.
EMSCRIPTEN_KEEPALIVE void halofix_wasm_run_free(halofix_wasm_run* run) {
    if (run != nullptr) {
        std::free(run->png);
        std::free(run->messages);
        std::free(run);
    }
}

// Decodes `size` bytes, applies the operation and encodes the PNG, as `halofix [options]
// input output` does, the input's kept chunks included; `input_name` and `output_name`
// stand for the paths in the messages. With `explain_failures` nonzero an input that
// gives no pixels is reported with its cause ("truncated"), as batch mode and the library
// report it; with 0 as a single run of the tool does ("invalid image size (0,0)"). Returns null only when memory for the result
// itself ran out; the caller frees the result with halofix_wasm_run_free.
EMSCRIPTEN_KEEPALIVE halofix_wasm_run* halofix_wasm_fix(const std::uint8_t* bytes, std::size_t size, int operation,
                                                        int radius, int fill, int compression, int strip,
                                                        int explain_failures, const char* input_name,
                                                        const char* output_name) {
    auto* run = static_cast<halofix_wasm_run*>(std::calloc(1, sizeof(halofix_wasm_run)));
    if (run == nullptr) {
        return nullptr;
    }
    halofix_options options;
    halofix_options_init(&options);
    options.operation = static_cast<halofix_operation>(operation);
    options.radius = radius;
    options.fill = static_cast<halofix_fill>(fill);
    options.compression = static_cast<halofix_compression>(compression);
    options.strip = strip;
    ProcessOptions process;
    std::string why;
    FileOutcome outcome;
    EncodedPng png;
    try {
        if (bytes == nullptr && size != 0) {
            outcome.messages.push_back({MessageKind::error, "no input bytes"});
            fill_run(*run, outcome, png);
            run->status = HALOFIX_INVALID_ARGUMENT;
            return run;
        }
        if (run_options_of(&options, process, why) != HALOFIX_OK) {
            outcome.messages.push_back(
                {MessageKind::error, why.empty() ? halofix_status_text(HALOFIX_INVALID_ARGUMENT) : why});
            fill_run(*run, outcome, png);
            run->status = HALOFIX_INVALID_ARGUMENT;
            return run;
        }
        process.explain_failures = explain_failures != 0;
        process.on_step = [](RunStep step, const std::uint8_t* pixels, int width, int height) {
            halofix_wasm_step(static_cast<int>(step), pixels, width, height);
        };
        static const std::uint8_t nothing = 0;
        outcome = process_bytes(bytes != nullptr ? bytes : &nothing, size, input_name != nullptr ? input_name : "",
                                output_name != nullptr ? output_name : "", process, png);
        fill_run(*run, outcome, png);
    } catch (...) {
        halofix_wasm_run_free(run);
        return nullptr;
    }
    return run;
}

}  // extern "C"
