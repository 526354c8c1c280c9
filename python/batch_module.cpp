// The tool's batch code (src/tool: batch_files, path_pattern, json_report), compiled into
// the module rather than added to the C API: how a tree is walked and its outputs named
// is the command line's policy, not a pixel operation, and the module links the library's
// modules directly anyway. So a plan here is the very one `halofix -o DIR INPUT...` makes,
// and a file's record its -json line. Kept apart from halofix_module.cpp, which sees only
// the public header.

#include "batch_module.h"

#include "api_terms.h"
#include "batch_files.h"
#include "halofix.h"
#include "json_report.h"
#include "path_pattern.h"
#include "process_file.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace py = pybind11;

namespace {

// A failure, with the tool's sentence (which may be longer than a halofix_error holds).
[[noreturn]] void raise_sentence(PyObject* library_error, halofix_status status, const std::string& message) {
    const py::tuple arguments = py::make_tuple(static_cast<int>(status), py::bytes(message), 0, 0);
    PyErr_SetObject(library_error, arguments.ptr());
    throw py::error_already_set();
}

std::vector<std::string> byte_strings(const py::list& items) {
    std::vector<std::string> strings;
    strings.reserve(items.size());
    for (const py::handle item : items) {
        strings.push_back(py::cast<std::string>(py::bytes(py::reinterpret_borrow<py::object>(item))));
    }
    return strings;
}

// The plan of `halofix -o output_folder [-base base] [-exclude P]... inputs...`: a list of
// (input, output, error, skipped) as bytes, in the tool's order, and the patterns that
// excluded nothing. A plan that must not start (two inputs to one output, an output that
// is an input) raises LibraryError with INVALID_ARGUMENT and the tool's sentence.
py::tuple plan_files(PyObject* library_error, const py::list& input_list, const py::bytes& output_bytes,
                     const py::bytes& base_bytes, const py::list& pattern_list) {
    const std::vector<std::string> inputs = byte_strings(input_list);
    const std::string output_folder = output_bytes;
    const std::string base = base_bytes;
    PathPatterns excludes(byte_strings(pattern_list));
    BatchPlan plan;
    {
        const py::gil_scoped_release unlocked;  // a walk of a large tree takes a while
        plan = plan_batch(inputs, BatchMode::output_folder, output_folder, base, &excludes);
    }
    if (!plan.error.empty()) {
        raise_sentence(library_error, HALOFIX_INVALID_ARGUMENT, plan.error);
    }
    py::list files;
    for (const BatchFile& file : plan.files) {
        files.append(py::make_tuple(py::bytes(file.input), py::bytes(file.output), py::bytes(file.error),
                                    py::bytes(file.skipped)));
    }
    py::list unused;
    for (const std::string& pattern : excludes.unused()) {
        unused.append(py::bytes(pattern));
    }
    return py::make_tuple(files, unused);
}

// One file of a plan done as batch mode does it (its output folder made, an output that
// already holds the very bytes left as it is, a failure the file's own), returned as its
// -json record: UTF-8 text. Only arguments the library refuses raise.
py::bytes run_batch_file(PyObject* library_error, const py::bytes& input_bytes, const py::bytes& output_bytes,
                         bool premultiply, int radius, int fill, int level, bool strip) {
    BatchFile file;
    file.input = input_bytes;
    file.output = output_bytes;
    halofix_options given;
    halofix_options_init(&given);
    given.operation = premultiply ? HALOFIX_PREMULTIPLY : HALOFIX_DILATE;
    given.radius = radius;
    std::memcpy(&given.fill, &fill, sizeof given.fill);
    std::memcpy(&given.compression, &level, sizeof given.compression);
    given.strip = strip ? 1 : 0;
    ProcessOptions options;
    std::string why;
    if (run_options_of(&given, options, why) != HALOFIX_OK) {
        raise_sentence(library_error, HALOFIX_INVALID_ARGUMENT,
                       why.empty() ? halofix_status_text(HALOFIX_INVALID_ARGUMENT) : why);
    }
    options.make_output_folder = true;
    options.explain_failures = true;
    options.keep_equal_output = true;
    options.count_pixels = true;
    std::string record;
    {
        const py::gil_scoped_release unlocked;
        FileOutcome outcome;
        try {
            if (struct stat info {}; stat(file.input.c_str(), &info) == 0) {
                file.input_stamp = stamp_of(info);
            }
            if (is_in_place(file.input.c_str(), file.output.c_str())) {
                outcome.messages.push_back({MessageKind::error, "In-place conversion is not supported."});
            } else {
                outcome = ::process_file(file.input.c_str(), file.output.c_str(), options);
            }
        } catch (const std::bad_alloc&) {
            outcome = FileOutcome{};
            outcome.messages.push_back({MessageKind::error, "out of memory"});
        }
        record = json_record(file, outcome, {options.operation, false, false});
    }
    return py::bytes(record);
}

// The -json record of a file that is never read, as batch mode writes it: one whose plan
// entry (or whose engine) says it failed, with `error` as the cause, or a special file
// skipped with `skipped` as the reason.
py::bytes record_unread(const py::bytes& input, const py::bytes& output, const py::bytes& error,
                        const py::bytes& skipped) {
    BatchFile file;
    file.input = input;
    file.output = output;
    file.skipped = skipped;
    FileOutcome outcome;
    if (file.skipped.empty()) {
        outcome.messages.push_back({MessageKind::error, error});
    } else {
        outcome.result = FileResult::skipped;
        outcome.messages.push_back({MessageKind::warning, file.skipped});
    }
    return py::bytes(json_record(file, outcome, {}));
}

}  // namespace

void define_batch_functions(py::module_& module, PyObject* library_error) {
    module.def("plan_batch", [library_error](const py::list& inputs, const py::bytes& output_folder,
                                             const py::bytes& base, const py::list& excludes) {
        return plan_files(library_error, inputs, output_folder, base, excludes);
    });
    module.def("batch_file", [library_error](const py::bytes& input, const py::bytes& output, bool premultiply,
                                             int radius, int fill, int level, bool strip) {
        return run_batch_file(library_error, input, output, premultiply, radius, fill, level, strip);
    });
    module.def("record_unread", &record_unread);
}
