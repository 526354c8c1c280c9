// The module's batch functions: batch mode's plan of the files (`halofix -o DIR
// INPUT...`) and its run of one file with its -json record, over the tool's own code.
#pragma once

#include <pybind11/pybind11.h>

// Adds plan_batch, batch_file and record_unread to `module`; their refusals raise `library_error`
// (_halofix.LibraryError) with a status and the tool's sentence.
void define_batch_functions(pybind11::module_& module, PyObject* library_error);
