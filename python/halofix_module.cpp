// halofix._halofix: the compiled half of the Python package (halofix/__init__.py holds the
// API that Python programmers call, with its argument handling and its exceptions). It
// takes pixels through the buffer protocol, checks their layout against the C API's (a
// C-contiguous row of RGBA bytes, any step between rows), calls the C API with the GIL
// released, and raises a failure's status and message; all the work is the library's.
//
// numpy's C API is not used: the buffer protocol reads arrays of every numpy version
// alike, and the package makes arrays of the decoded pixels with numpy.frombuffer.
//
// Batch mode's plan and its run of one file are in batch_module.cpp.

#include "batch_module.h"
#include "halofix.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace py = pybind11;

namespace {

// _halofix.LibraryError(status, message, declared_width, declared_height): the package turns
// it into halofix.Error. The message stays bytes, as the file system's names in it are.
PyObject* library_error = nullptr;
struct LibraryError {};

[[noreturn]] void raise_status(halofix_status status, const halofix_error* error) {
    if (status == HALOFIX_OUT_OF_MEMORY) {
        PyErr_SetString(PyExc_MemoryError, error != nullptr && error->message[0] != '\0' ? error->message
                                                                                           : "out of memory");
        throw py::error_already_set();
    }
    const char* message = error != nullptr && error->message[0] != '\0' ? error->message : halofix_status_text(status);
    const py::tuple arguments = py::make_tuple(static_cast<int>(status), py::bytes(message),
                                               error != nullptr ? error->declared_width : 0,
                                               error != nullptr ? error->declared_height : 0);
    PyErr_SetObject(library_error, arguments.ptr());
    throw py::error_already_set();
}

void check(halofix_status status, const halofix_error* error = nullptr) {
    if (status != HALOFIX_OK) {
        raise_status(status, error);
    }
}

// A buffer held from an object for as long as the C API works on it: a numpy array cannot be
// resized, nor a bytearray, while a buffer of it is out. Released with the GIL held.
class HeldBuffer {
public:
    HeldBuffer(const py::handle& object, int flags) {
        if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) {
            throw py::error_already_set();
        }
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;

    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
};

std::string shape_text(const Py_buffer& view) {
    std::string text = "(";
    for (int i = 0; i < view.ndim; ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(view.shape[i]);
    }
    return text + (view.ndim == 1 ? ",)" : ")");
}

bool is_unsigned_byte(const char* format) {
    // "B", perhaps after a byte-order mark, which means nothing for one byte.
    if (format == nullptr) {
        return true;
    }
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!' || *format == '|') {
        ++format;
    }
    return format[0] == 'B' && format[1] == '\0';
}

// The pixels of an array of shape (height, width, 4) and one-byte items whose rows each
// hold their pixels' bytes one after the other, at any step of at least width × 4 bytes
// from one row to the next: a C-contiguous array, whole rows of one, or a window of an
// atlas such as atlas[y0:y1, x0:x1]. Anything else is a ValueError; never a copy.
class PixelView {
public:
    PixelView(const py::handle& array, bool will_write) : buffer_(array, PyBUF_STRIDES | PyBUF_FORMAT) {
        const Py_buffer& view = buffer_.view();
        if (view.itemsize != 1 || !is_unsigned_byte(view.format)) {
            throw py::type_error("pixels must be unsigned bytes (uint8), got items of format '" +
                                 std::string(view.format != nullptr ? view.format : "B") + "'");
        }
        if (view.ndim != 3 || view.shape[2] != 4) {
            throw py::value_error("array shape must be (height, width, 4) for RGBA pixels, got " + shape_text(view));
        }
        if (view.shape[0] < 1 || view.shape[1] < 1) {
            throw py::value_error("array has no pixels: shape " + shape_text(view));
        }
        if (view.shape[0] > HALOFIX_MAX_SIDE || view.shape[1] > HALOFIX_MAX_SIDE) {
            throw py::value_error("array is too large: shape " + shape_text(view) + "; no side may be over " +
                                  std::to_string(HALOFIX_MAX_SIDE) + " (2**24) pixels");
        }
        const py::ssize_t row_bytes = view.shape[1] * 4;
        // A side of one pixel has no step that matters, whatever the array says.
        const py::ssize_t pixel_step = view.shape[1] == 1 ? 4 : view.strides[1];
        const py::ssize_t row_step = view.shape[0] == 1 ? row_bytes : view.strides[0];
        if (view.strides[2] != 1 || pixel_step != 4 || row_step < row_bytes) {
            throw py::value_error("array rows must be C-contiguous, in order and at least width * 4 bytes apart "
                                  "(strides (" + std::to_string(view.strides[0]) + ", " +
                                  std::to_string(view.strides[1]) + ", " + std::to_string(view.strides[2]) +
                                  ")); use numpy.ascontiguousarray for a copy");
        }
        if (will_write && view.readonly != 0) {
            throw py::value_error("array is read-only");
        }
        pixels_ = static_cast<std::uint8_t*>(view.buf);
        width_ = static_cast<int>(view.shape[1]);
        height_ = static_cast<int>(view.shape[0]);
        stride_ = static_cast<std::size_t>(row_step);
    }

    std::uint8_t* pixels() const { return pixels_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t stride() const { return stride_; }

private:
    HeldBuffer buffer_;
    std::uint8_t* pixels_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::size_t stride_ = 0;
};

// Decoded pixels, which the library allocated: handed to Python through the buffer
// protocol and freed with halofix_image_free when the last array over them goes.
struct DecodedPixels {
    halofix_image image{};

    DecodedPixels() = default;
    DecodedPixels(const DecodedPixels&) = delete;
    DecodedPixels& operator=(const DecodedPixels&) = delete;
    ~DecodedPixels() { halofix_image_free(&image); }
};

// (pixels, width, height, channels in the file)
py::tuple decoded_result(std::unique_ptr<DecodedPixels> decoded) {
    const halofix_image& image = decoded->image;
    const int width = image.width;
    const int height = image.height;
    const int channels = image.channels_in_file;
    return py::make_tuple(py::cast(std::move(decoded)), width, height, channels);
}

void dilate(const py::handle& array, int radius, int fill) {
    const PixelView pixels(array, true);
    halofix_fill how;
    static_assert(sizeof how == sizeof fill);
    std::memcpy(&how, &fill, sizeof how);  // any int, as a C caller may pass; the library checks it
    halofix_status status;
    {
        const py::gil_scoped_release unlocked;
        status = halofix_dilate(pixels.pixels(), pixels.width(), pixels.height(), pixels.stride(), radius, how);
    }
    check(status);
}

void premultiply(const py::handle& array) {
    const PixelView pixels(array, true);
    halofix_status status;
    {
        const py::gil_scoped_release unlocked;
        status = halofix_premultiply(pixels.pixels(), pixels.width(), pixels.height(), pixels.stride());
    }
    check(status);
}

halofix_compression compression_of(int level) {
    halofix_compression compression;
    static_assert(sizeof compression == sizeof level);
    std::memcpy(&compression, &level, sizeof compression);
    return compression;
}

py::tuple decode_file(const py::bytes& path_bytes) {
    const std::string path = path_bytes;
    auto decoded = std::make_unique<DecodedPixels>();
    halofix_error error{};
    halofix_status status;
    {
        const py::gil_scoped_release unlocked;
        status = halofix_decode_file(path.c_str(), &decoded->image, &error);
    }
    check(status, &error);
    return decoded_result(std::move(decoded));
}

py::tuple decode_memory(const py::handle& bytes) {
    const HeldBuffer held(bytes, PyBUF_SIMPLE);
    auto decoded = std::make_unique<DecodedPixels>();
    halofix_error error{};
    halofix_status status;
    {
        const py::gil_scoped_release unlocked;
        status = halofix_decode_memory(held.view().buf, static_cast<std::size_t>(held.view().len), &decoded->image,
                                       &error);
    }
    check(status, &error);
    return decoded_result(std::move(decoded));
}

py::bytes encode_png(const py::handle& array, int level) {
    const PixelView pixels(array, false);
    void* png = nullptr;
    std::size_t size = 0;
    halofix_error error{};
    halofix_status status;
    {
        const py::gil_scoped_release unlocked;
        status = halofix_encode_png(pixels.pixels(), pixels.width(), pixels.height(), pixels.stride(),
                                    compression_of(level), &png, &size, &error);
    }
    const std::unique_ptr<void, void (*)(void*)> held(png, halofix_free);
    check(status, &error);
    return py::bytes(static_cast<const char*>(png), size);
}

py::tuple measure_halo(const py::handle& original_array, const py::handle& result_array) {
    const PixelView original(original_array, false);
    const PixelView result(result_array, false);
    if (original.width() != result.width() || original.height() != result.height()) {
        throw py::value_error("original and result must be the same size, got (" +
                              std::to_string(original.height()) + ", " + std::to_string(original.width()) +
                              ", 4) and (" + std::to_string(result.height()) + ", " +
                              std::to_string(result.width()) + ", 4)");
    }
    double halo[4];
    halofix_status status;
    {
        const py::gil_scoped_release unlocked;
        status = halofix_measure_halo(original.pixels(), original.stride(), result.pixels(), result.stride(),
                                      original.width(), original.height(), halo);
    }
    check(status);
    return py::make_tuple(halo[0], halo[1], halo[2], halo[3]);
}

int process_one_file(const py::bytes& input_bytes, const py::bytes& output_bytes, bool premultiply, int radius,
                     int fill, int level, bool strip) {
    const std::string input = input_bytes;
    const std::string output = output_bytes;
    halofix_options options;
    halofix_options_init(&options);
    options.operation = premultiply ? HALOFIX_PREMULTIPLY : HALOFIX_DILATE;
    options.radius = radius;
    std::memcpy(&options.fill, &fill, sizeof options.fill);
    options.compression = compression_of(level);
    options.strip = strip ? 1 : 0;
    int channels = 0;
    halofix_error error{};
    halofix_status status;
    {
        const py::gil_scoped_release unlocked;
        status = halofix_process_file(input.c_str(), output.c_str(), &options, &channels, &error);
    }
    check(status, &error);
    return channels;
}

}  // namespace

PYBIND11_MODULE(_halofix, module) {
    module.doc() = "The compiled half of the package halofix; use halofix itself.";
    library_error = py::exception<LibraryError>(module, "LibraryError").release().ptr();

    py::class_<DecodedPixels>(module, "DecodedPixels", py::buffer_protocol())
        .def_buffer([](DecodedPixels& decoded) {
            const halofix_image& image = decoded.image;
            return py::buffer_info(image.pixels, 1, "B", 1,
                                   {static_cast<py::ssize_t>(image.stride * static_cast<std::size_t>(image.height))},
                                   {py::ssize_t{1}});
        });

    module.def("version", [] { return std::string(halofix_version()); });
    module.def("dilate", &dilate);
    module.def("premultiply", &premultiply);
    module.def("decode_file", &decode_file);
    module.def("decode_memory", &decode_memory);
    module.def("encode_png", &encode_png);
    module.def("measure_halo", &measure_halo);
    module.def("process_file", &process_one_file);
    define_batch_functions(module, library_error);

    module.attr("MAX_SIDE") = HALOFIX_MAX_SIDE;
    module.attr("RADIUS_ALL") = HALOFIX_RADIUS_ALL;
    module.attr("RADIUS_DEFAULT") = HALOFIX_RADIUS_DEFAULT;
    module.attr("FILL_MEAN") = static_cast<int>(HALOFIX_FILL_MEAN);
    module.attr("FILL_SMOOTH") = static_cast<int>(HALOFIX_FILL_SMOOTH);
    module.attr("COMPRESS_DEFAULT") = static_cast<int>(HALOFIX_COMPRESS_DEFAULT);
    module.attr("COMPRESS_FAST") = static_cast<int>(HALOFIX_COMPRESS_FAST);
    module.attr("COMPRESS_SMALL") = static_cast<int>(HALOFIX_COMPRESS_SMALL);
    const std::pair<const char*, halofix_status> statuses[] = {
        {"OK", HALOFIX_OK},
        {"INVALID_ARGUMENT", HALOFIX_INVALID_ARGUMENT},
        {"OUT_OF_MEMORY", HALOFIX_OUT_OF_MEMORY},
        {"CANNOT_OPEN", HALOFIX_CANNOT_OPEN},
        {"CANNOT_READ", HALOFIX_CANNOT_READ},
        {"NOT_AN_IMAGE", HALOFIX_NOT_AN_IMAGE},
        {"TOO_LARGE", HALOFIX_TOO_LARGE},
        {"TRUNCATED", HALOFIX_TRUNCATED},
        {"DAMAGED", HALOFIX_DAMAGED},
        {"ENCODE_FAILED", HALOFIX_ENCODE_FAILED},
        {"CANNOT_SAVE", HALOFIX_CANNOT_SAVE},
    };
    py::dict status_values;
    for (const auto& [name, value] : statuses) {
        status_values[name] = static_cast<int>(value);
    }
    module.attr("STATUSES") = status_values;
}
