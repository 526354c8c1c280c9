// The Python module halofix: numpy arrays of shape (height, width, 4) and dtype uint8 (the
// pixel layout of halofix.h, C-contiguous) through the C API. It checks what it is given,
// releases the GIL while pixels are worked on, and turns a status into an exception; all
// the work is the library's.

#include "halofix.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

// halofix.Error: a file that cannot be decoded or saved, with the tool's message.
struct HalofixError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void raise_on_failure(halofix_status status, const halofix_error& error) {
    if (status == HALOFIX_OUT_OF_MEMORY) {
        throw std::bad_alloc();
    }
    if (status != HALOFIX_OK) {
        throw HalofixError(error.message[0] != '\0' ? error.message : halofix_status_text(status));
    }
}

struct Pixels {
    std::uint8_t* data;
    int width;
    int height;
    std::size_t stride;
};

std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(array.shape(i));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// The array's pixels, or TypeError / ValueError naming what is wrong. Never a copy: an
// array that is not already right is refused.
Pixels checked_pixels(const py::object& object, bool will_write) {
    if (!py::isinstance<py::array>(object)) {
        throw py::type_error("expected a numpy array of dtype uint8 and shape (height, width, 4), got " +
                             py::type::of(object).attr("__name__").cast<std::string>());
    }
    const auto array = py::reinterpret_borrow<py::array>(object);
    const py::dtype dtype = array.dtype();
    if (dtype.kind() != 'u' || dtype.itemsize() != 1) {
        throw py::type_error("array dtype must be uint8, got " + dtype.attr("name").cast<std::string>());
    }
    if (array.ndim() != 3 || array.shape(2) != 4) {
        throw py::value_error("array shape must be (height, width, 4) for RGBA pixels, got " + shape_text(array));
    }
    if (array.shape(0) < 1 || array.shape(1) < 1) {
        throw py::value_error("array has no pixels: shape " + shape_text(array));
    }
    if (array.shape(0) > INT_MAX || array.shape(1) > INT_MAX / 4) {
        throw py::value_error("array is too large: shape " + shape_text(array));
    }
    if ((array.flags() & py::array::c_style) == 0) {
        throw py::value_error("array must be C-contiguous (strides (" + std::to_string(array.strides(0)) + ", " +
                              std::to_string(array.strides(1)) + ", " + std::to_string(array.strides(2)) +
                              ")); use numpy.ascontiguousarray for a copy");
    }
    if (will_write && !array.writeable()) {
        throw py::value_error("array is read-only");
    }
    const int width = static_cast<int>(array.shape(1));
    return {static_cast<std::uint8_t*>(const_cast<void*>(array.data())), width, static_cast<int>(array.shape(0)),
            static_cast<std::size_t>(width) * 4};
}

// radius: an int from 1 to 65535, "all", or None for the command line's default.
int radius_of(const py::object& radius) {
    if (radius.is_none()) {
        return HALOFIX_RADIUS_DEFAULT;
    }
    if (py::isinstance<py::str>(radius)) {
        if (radius.cast<std::string>() == "all") {
            return HALOFIX_RADIUS_ALL;
        }
        throw py::value_error("radius must be an int from 1 to 65535 or 'all', got '" + radius.cast<std::string>() +
                              "'");
    }
    if (!py::isinstance<py::int_>(radius) || py::isinstance<py::bool_>(radius)) {
        throw py::type_error("radius must be an int from 1 to 65535 or 'all'");
    }
    long long value = 0;
    try {
        value = radius.cast<long long>();
    } catch (const py::cast_error&) {
        value = 0;  // beyond 64 bits: out of range as well
    }
    if (value < 1 || value > 65535) {
        throw py::value_error("radius must be an int from 1 to 65535 or 'all', got " + py::str(radius).cast<std::string>());
    }
    return static_cast<int>(value);
}

// A keyword that takes one of a few names: a TypeError for anything but a str.
std::string name_of(const py::object& value, const char* what) {
    if (!py::isinstance<py::str>(value)) {
        throw py::type_error(std::string(what) + " must be a str, got " +
                             py::str(py::type::of(value).attr("__name__")).cast<std::string>());
    }
    return value.cast<std::string>();
}

halofix_fill fill_of(const py::object& given) {
    const std::string fill = name_of(given, "fill");
    if (fill == "mean") {
        return HALOFIX_FILL_MEAN;
    }
    if (fill == "smooth") {
        return HALOFIX_FILL_SMOOTH;
    }
    throw py::value_error("fill must be 'mean' or 'smooth', got '" + fill + "'");
}

halofix_compression compression_of(const py::object& given) {
    const std::string compress = name_of(given, "compress");
    if (compress == "default") {
        return HALOFIX_COMPRESS_DEFAULT;
    }
    if (compress == "fast") {
        return HALOFIX_COMPRESS_FAST;
    }
    if (compress == "small") {
        return HALOFIX_COMPRESS_SMALL;
    }
    throw py::value_error("compress must be 'fast', 'default' or 'small', got '" + compress + "'");
}

// A path as the file system's bytes: str, bytes or os.PathLike, as open() takes it, and
// refused as open() refuses it when it holds a null byte (which would cut it short).
std::string path_of(const py::object& path) {
    std::string bytes = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    if (bytes.find('\0') != std::string::npos) {
        throw py::value_error("embedded null byte");
    }
    return bytes;
}

py::object dilate(const py::object& array, const py::object& radius, const py::object& fill) {
    const Pixels pixels = checked_pixels(array, true);
    const int reach = radius_of(radius);
    const halofix_fill how = fill_of(fill);
    halofix_status status;
    {
        py::gil_scoped_release unlocked;
        status = halofix_dilate(pixels.data, pixels.width, pixels.height, pixels.stride, reach, how);
    }
    if (status == HALOFIX_OUT_OF_MEMORY) {
        throw std::bad_alloc();
    }
    return array;
}

py::object premultiply(const py::object& array) {
    const Pixels pixels = checked_pixels(array, true);
    {
        py::gil_scoped_release unlocked;
        static_cast<void>(halofix_premultiply(pixels.data, pixels.width, pixels.height, pixels.stride));
    }
    return array;
}

py::tuple decode(const py::object& source) {
    halofix_image image{};
    halofix_error error{};
    halofix_status status;
    if (py::isinstance<py::bytes>(source) || py::isinstance<py::bytearray>(source) ||
        py::isinstance<py::memoryview>(source)) {
        // The buffer stays exported, so a bytearray cannot be resized under the decoder.
        const py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(source).request();
        if (bytes.ndim != 1 || bytes.itemsize != 1 || bytes.strides[0] != 1) {
            throw py::value_error("encoded bytes must be a contiguous buffer of bytes");
        }
        py::gil_scoped_release unlocked;
        status = halofix_decode_memory(bytes.ptr, static_cast<std::size_t>(bytes.size), &image, &error);
    } else {
        const std::string path = path_of(source);
        py::gil_scoped_release unlocked;
        status = halofix_decode_file(path.c_str(), &image, &error);
    }
    raise_on_failure(status, error);
    // The array owns the library's pixels and frees them with halofix_image_free.
    auto* owned = new halofix_image(image);
    const py::capsule owner(owned, [](void* pointer) {
        auto* held = static_cast<halofix_image*>(pointer);
        halofix_image_free(held);
        delete held;
    });
    py::array_t<std::uint8_t> pixels({static_cast<py::ssize_t>(image.height), static_cast<py::ssize_t>(image.width),
                                      py::ssize_t{4}},
                                     {static_cast<py::ssize_t>(image.stride), py::ssize_t{4}, py::ssize_t{1}},
                                     image.pixels, owner);
    return py::make_tuple(pixels, image.channels_in_file);
}

py::bytes encode_png(const py::object& array, const py::object& compress) {
    const Pixels pixels = checked_pixels(array, false);
    const halofix_compression level = compression_of(compress);
    void* png = nullptr;
    std::size_t size = 0;
    halofix_error error{};
    halofix_status status;
    {
        py::gil_scoped_release unlocked;
        status = halofix_encode_png(pixels.data, pixels.width, pixels.height, pixels.stride, level, &png, &size, &error);
    }
    const std::unique_ptr<void, void (*)(void*)> held(png, halofix_free);
    raise_on_failure(status, error);
    return py::bytes(static_cast<const char*>(png), size);
}

py::tuple measure_halo(const py::object& original, const py::object& result) {
    const Pixels before = checked_pixels(original, false);
    const Pixels after = checked_pixels(result, false);
    if (before.width != after.width || before.height != after.height) {
        throw py::value_error("original and result must be the same size, got " +
                              shape_text(py::reinterpret_borrow<py::array>(original)) + " and " +
                              shape_text(py::reinterpret_borrow<py::array>(result)));
    }
    double halo[4];
    halofix_status status;
    {
        py::gil_scoped_release unlocked;
        status = halofix_measure_halo(before.data, before.stride, after.data, after.stride, before.width, before.height,
                                      halo);
    }
    if (status == HALOFIX_OUT_OF_MEMORY) {
        throw std::bad_alloc();
    }
    return py::make_tuple(halo[0], halo[1], halo[2], halo[3]);
}

int process_file(const py::object& input, const py::object& output, bool premul, const py::object& radius,
                 const py::object& fill, const py::object& compress, bool strip) {
    halofix_options options;
    halofix_options_init(&options);
    options.radius = radius_of(radius);
    options.fill = fill_of(fill);
    options.compression = compression_of(compress);
    options.strip = strip ? 1 : 0;
    if (premul && (!radius.is_none() || options.fill != HALOFIX_FILL_MEAN)) {
        throw py::value_error(std::string(radius.is_none() ? "fill" : "radius") + " applies to dilate only");
    }
    options.operation = premul ? HALOFIX_PREMULTIPLY : HALOFIX_DILATE;
    const std::string input_path = path_of(input);
    const std::string output_path = path_of(output);
    int channels = 0;
    halofix_error error{};
    halofix_status status;
    {
        py::gil_scoped_release unlocked;
        status = halofix_process_file(input_path.c_str(), output_path.c_str(), &options, &channels, &error);
    }
    raise_on_failure(status, error);
    return channels;
}

}  // namespace

PYBIND11_MODULE(halofix, module) {
    module.doc() =
        "Fixes dark halos in textures with transparency, on numpy arrays in place.\n\n"
        "Pixels are numpy arrays of dtype uint8 and shape (height, width, 4), R, G, B, A,\n"
        "C-contiguous; dilate and premultiply change them in place and need them writeable.\n"
        "Other arrays raise TypeError or ValueError; nothing is ever copied silently. Files\n"
        "that cannot be decoded or saved raise halofix.Error. The GIL is released while\n"
        "pixels are worked on, so threads run in parallel.";
    module.attr("__version__") = halofix_version();
    // numpy's C API is looked up on first use, behind a C++ static whose initialisation
    // imports numpy. Done here, under the import lock, before any thread can call in: two
    // threads making their first call at once would otherwise deadlock, one holding the
    // GIL while it waits for the static, the other holding the static while it waits for
    // the GIL.
    static_cast<void>(py::dtype::of<std::uint8_t>());
    py::register_exception<HalofixError>(module, "Error");

    module.def("dilate", &dilate, py::arg("a"), py::arg("radius") = py::none(), py::arg("fill") = "mean",
               "Spreads colour into the fully transparent pixels of `a`, in place, and returns `a`.\n"
               "radius: 1 to 65535 or 'all'; None (the default) is 1, or 'all' with fill='smooth',\n"
               "as on the command line. fill: 'mean' or 'smooth'. Alpha never changes.");
    module.def("premultiply", &premultiply, py::arg("a"),
               "Multiplies R, G and B of every pixel of `a` by its alpha / 255 (remainder dropped),\n"
               "in place, and returns `a`.");
    module.def("decode", &decode, py::arg("path_or_bytes"),
               "Decodes an image file (a path: str or os.PathLike) or the encoded file itself\n"
               "(bytes, bytearray, memoryview) into (array, channels): a new (height, width, 4)\n"
               "uint8 array and the channels the file holds (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA).\n"
               "Raises halofix.Error with the reason (truncated, too large, not an image...).");
    module.def("encode_png", &encode_png, py::arg("a"), py::arg("compress") = "default",
               "Encodes `a` (only read) as a PNG and returns its bytes. compress: 'fast',\n"
               "'default' or 'small', as on the command line. fast and default write 8-bit RGBA;\n"
               "small writes the smallest file that decodes to exactly the same pixels: palette\n"
               "(with tRNS), grey, grey + alpha or RGB, at 1, 2 or 4 bits where the values allow,\n"
               "or 8-bit RGBA.");
    module.def("measure_halo", &measure_halo, py::arg("original"), py::arg("result"),
               "How much halo `result` shows against `original`, the image it was made from, when\n"
               "scaled down: a tuple of four floats for windows of 2, 4, 8 and 16 pixels, each the\n"
               "mean colour error (0-255) of the partly transparent windows at every offset, weighted\n"
               "by their alpha (0 at a scale with no such window). Both arrays are only read and must\n"
               "be the same size; only the original's alpha is used. measure_halo(a, a) is the halo\n"
               "`a` shows as it is. The measure of `halofix -measure`, figure for figure.");
    module.def("process_file", &process_file, py::arg("input"), py::arg("output"), py::arg("premul") = false,
               py::arg("radius") = py::none(), py::arg("fill") = "mean", py::arg("compress") = "default",
               py::arg("strip") = false,
               "Does what `halofix [options] input output` does for one file and returns the\n"
               "channels the input holds (below 4: it had no alpha channel). Raises halofix.Error\n"
               "when the input cannot be decoded or the output saved, and for an output that is\n"
               "the input file. A PNG input's color space, physical size, offsets, text and Exif\n"
               "are kept, as the tool keeps them; strip=True writes only the pixels (-strip).");
}
