# Installs the build into an empty prefix and uses the library from there as a user's
# program would: only halofix_ symbols exported, under its SONAME, and the only global ones
# in the static archive, hidden there, so that a program with its own copy of the bundled
# decoder links beside it and a plugin linking the archive does not export the API; a C
# and a C++ program built through find_package(halofix) against the shared and the static
# library, and C programs through pkg-config (halofix.pc, halofix-static.pc, and fully
# static); every one writes the tool's own files, and every one linked statically needs no
# libhalofix.so (readelf -d) and starts without the loader being told where it is.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK=... -DLIBDIR=... -DTOOL=... -DSAMPLE=... -P consumer_test.cmake
# Without BUILD_DIR, the library installed under PREFIX is used as it is (the Debian
# packages: -DPREFIX=/usr -DLIBDIR=lib/x86_64-linux-gnu).
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
if(DEFINED BUILD_DIR)
    set(prefix "${WORK}/prefix")
    run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
else()
    set(prefix "${PREFIX}")
endif()
set(libdir "${prefix}/${LIBDIR}")
foreach(expected include/halofix.h ${LIBDIR}/libhalofix.a ${LIBDIR}/libhalofix.so ${LIBDIR}/libhalofix.so.1
        ${LIBDIR}/cmake/halofix/halofixConfig.cmake ${LIBDIR}/pkgconfig/halofix.pc
        ${LIBDIR}/pkgconfig/halofix-static.pc)
    if(NOT EXISTS "${prefix}/${expected}")
        message(FATAL_ERROR "not installed: ${expected}")
    endif()
endforeach()

# The shared library's face: the API and nothing else (the bundled decoder, the C++
# modules and the libraries it links stay hidden).
run(nm -D --defined-only "${libdir}/libhalofix.so")
string(REGEX MATCHALL "[^\n]+" symbols "${run_output}")
list(LENGTH symbols count)
if(count LESS 10)
    message(FATAL_ERROR "too few exported symbols:\n${run_output}")
endif()
foreach(line IN LISTS symbols)
    if(NOT line MATCHES " T halofix_[a-z_]+$")
        message(FATAL_ERROR "libhalofix.so exports more than its API: ${line}")
    endif()
endforeach()
# The static archive's face too: the API alone, every function of it hidden (readelf
# shows the visibility, which nm does not).
run(nm -g --defined-only "${libdir}/libhalofix.a")
string(REGEX MATCHALL "[^\n]+ [A-Za-z] [^\n]+" symbols "${run_output}")
set(api_count 0)
foreach(line IN LISTS symbols)
    if(line MATCHES " T halofix_[a-z_]+$")
        math(EXPR api_count "${api_count} + 1")
    else()
        message(FATAL_ERROR "libhalofix.a defines more than its API: ${line}")
    endif()
endforeach()
if(api_count LESS 10)
    message(FATAL_ERROR "too few API symbols in libhalofix.a:\n${run_output}")
endif()
run(readelf -sW "${libdir}/libhalofix.a")
string(REGEX MATCHALL "[^\n]+ halofix_[a-z_]+\n" api_lines "${run_output}")
foreach(line IN LISTS api_lines)
    if(line MATCHES " GLOBAL " AND NOT line MATCHES " GLOBAL +HIDDEN ")
        message(FATAL_ERROR "libhalofix.a has an API function that a shared object would export: ${line}")
    endif()
endforeach()
run(readelf -d "${libdir}/libhalofix.so")
if(NOT run_output MATCHES "Library soname: \\[libhalofix\\.so\\.1\\]")
    message(FATAL_ERROR "no SONAME libhalofix.so.1:\n${run_output}")
endif()

# What the tool writes for the same runs.
set(expected "${WORK}/tool")
file(MAKE_DIRECTORY "${expected}")
run("${TOOL}" -radius 4 -compress fast "${SAMPLE}" "${expected}/memory.png")
run("${TOOL}" -radius 4 -compress small "${SAMPLE}" "${expected}/saved.png")
run("${TOOL}" -radius 4 "${SAMPLE}" "${expected}/run.png")

# A program linked statically runs as it is; one linked with the shared library is told
# where it lies.
function(check_consumer program folder static)
    file(REMOVE_RECURSE "${folder}")
    file(MAKE_DIRECTORY "${folder}")
    if(static)
        run("${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "${program}" "${SAMPLE}" "${folder}")
    else()
        run("${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${libdir}" "${program}" "${SAMPLE}" "${folder}")
    endif()
    foreach(name memory.png saved.png run.png)
        execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${folder}/${name}" "${expected}/${name}"
                        RESULT_VARIABLE different)
        if(different)
            message(FATAL_ERROR "${program}: ${name} differs from the tool's")
        endif()
    endforeach()
endfunction()

# Whether a program loads libhalofix.so (shared) or holds the library itself (static).
function(check_linking program want_shared)
    run(readelf -d "${program}")
    string(FIND "${run_output}" "[libhalofix.so.1]" at)
    if(want_shared AND at EQUAL -1)
        message(FATAL_ERROR "${program} does not load libhalofix.so.1")
    elseif(NOT want_shared AND run_output MATCHES "libhalofix\\.so")
        message(FATAL_ERROR "${program} needs libhalofix.so although linked statically:\n${run_output}")
    endif()
endfunction()

foreach(static OFF ON)
    set(build "${WORK}/cmake-static-${static}")
    run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer" -B "${build}" "-DCMAKE_PREFIX_PATH=${prefix}"
        -DHALOFIX_STATIC=${static} -DCMAKE_BUILD_TYPE=Release)
    run("${CMAKE_COMMAND}" --build "${build}")
    foreach(program consumer_c consumer_cxx)
        if(static)
            check_linking("${build}/${program}" FALSE)
        else()
            check_linking("${build}/${program}" TRUE)
        endif()
        check_consumer("${build}/${program}" "${build}/out-${program}" ${static})
    endforeach()
endforeach()

# pkg-config, as a Makefile would use it. The paths it prints are plain (no "..", no
# doubled slashes) and name only the library's own folders: the header needs no other.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(pc_env "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${libdir}/pkgconfig")
function(pkg_config variable)
    run(${pc_env} "${PKG_CONFIG}" ${ARGN})
    string(STRIP "${run_output}" flags)
    if(flags MATCHES "/\\.\\.?/|//|libpng")
        message(FATAL_ERROR "pkg-config ${ARGN} prints more than plain paths of the library's own: ${flags}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(${variable} "${flags}" PARENT_SCOPE)
endfunction()
foreach(module halofix halofix-static)
    pkg_config(cflags --cflags ${module})
    if(NOT (cflags STREQUAL "-I${prefix}/include" OR (prefix STREQUAL "/usr" AND cflags STREQUAL "")))
        message(FATAL_ERROR "pkg-config --cflags ${module} gives '${cflags}', not the prefix's include folder")
    endif()
endforeach()

# Shared: the library alone.
pkg_config(shared_flags --cflags --libs halofix)
if(NOT shared_flags MATCHES "-lhalofix$" OR shared_flags MATCHES "-l(png|z|deflate|stdc)")
    message(FATAL_ERROR "pkg-config --libs halofix gives more than the library: ${shared_flags}")
endif()
run(cc -std=c99 -o "${WORK}/pc-shared" "${SOURCE_DIR}/tests/consumer/consumer.c" ${shared_flags})
check_linking("${WORK}/pc-shared" TRUE)
check_consumer("${WORK}/pc-shared" "${WORK}/out-pc-shared" FALSE)

# Static through halofix-static.pc: the archive, though the shared library lies beside it,
# and the system's libraries as the linker finds them.
pkg_config(static_flags --cflags --libs halofix-static)
run(cc -std=c99 -o "${WORK}/pc-static" "${SOURCE_DIR}/tests/consumer/consumer.c"
    "${SOURCE_DIR}/tests/consumer/own_decoder.c" ${static_flags})
check_linking("${WORK}/pc-static" FALSE)
check_consumer("${WORK}/pc-static" "${WORK}/out-pc-static" TRUE)

# Fully static (cc -static, halofix.pc's --static libraries).
pkg_config(all_static_flags --static --cflags --libs halofix)
run(cc -std=c99 -static -o "${WORK}/pc-all-static" "${SOURCE_DIR}/tests/consumer/consumer.c"
    "${SOURCE_DIR}/tests/consumer/own_decoder.c" ${all_static_flags})
check_linking("${WORK}/pc-all-static" FALSE)
check_consumer("${WORK}/pc-all-static" "${WORK}/out-pc-all-static" TRUE)

# A plugin linking the archive uses the API without exporting it.
run(cc -std=c99 -shared -fPIC -o "${WORK}/libplugin.so" "${SOURCE_DIR}/tests/consumer/plugin.c" ${static_flags})
run(nm -D --defined-only "${WORK}/libplugin.so")
if(run_output MATCHES " [A-Za-z] halofix_")
    message(FATAL_ERROR "a plugin linked with libhalofix.a exports the API:\n${run_output}")
endif()
check_linking("${WORK}/libplugin.so" FALSE)
run(cc -std=c99 -o "${WORK}/plugin-host" "${SOURCE_DIR}/tests/consumer/plugin_host.c" "-L${WORK}" -lplugin
    "-Wl,-rpath,${WORK}")
run("${WORK}/plugin-host")
if(NOT run_output MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\n$")
    message(FATAL_ERROR "the plugin's host printed '${run_output}'")
endif()
file(REMOVE_RECURSE "${WORK}")
