# The library's modules, relative to the source root: compiled into libhalofix, the tool
# and the Python module (CMakeLists.txt), and into the WebAssembly build (wasm/).
set(HALOFIX_LIBRARY_SOURCES
    src/lib/api_terms.cpp
    src/lib/deflate_parts.cpp
    src/lib/halo_measure.cpp
    src/lib/halofix_api.cpp
    src/lib/huge_pages.cpp
    src/lib/image_input.cpp
    src/lib/output_file.cpp
    src/lib/parallel_work.cpp
    src/lib/pixel_ops.cpp
    src/lib/png_decode.cpp
    src/lib/png_filters.cpp
    src/lib/png_inflate.cpp
    src/lib/png_levels.cpp
    src/lib/png_metadata.cpp
    src/lib/png_reduce.cpp
    src/lib/png_unfilter.cpp
    src/lib/png_writer.cpp
    src/lib/process_file.cpp
    src/lib/smooth_fill.cpp)
