# Installs the build into an empty prefix and uses the library from there as a user's
# program would: only halofix_ symbols exported, under its SONAME, and the only global ones
# in the static archive, so that a program with its own copy of the bundled decoder links
# beside it; a C and a C++ program
# built through find_package(halofix) against the shared and the static library, and a C
# program through pkg-config both ways; every one writes the tool's own files.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK=... -DLIBDIR=... -DTOOL=... -DSAMPLE=... -P consumer_test.cmake
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
set(libdir "${prefix}/${LIBDIR}")
foreach(expected include/halofix.h ${LIBDIR}/libhalofix.a ${LIBDIR}/libhalofix.so ${LIBDIR}/libhalofix.so.1
        ${LIBDIR}/cmake/halofix/halofixConfig.cmake ${LIBDIR}/pkgconfig/halofix.pc)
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
# The static archive's face too: besides the API, only the C++ runtime's own shared
# constants (unique symbols, the same in every program).
run(nm -g --defined-only "${libdir}/libhalofix.a")
string(REGEX MATCHALL "[^\n]+ [A-Za-z] [^\n]+" symbols "${run_output}")
set(api_count 0)
foreach(line IN LISTS symbols)
    if(line MATCHES " T halofix_[a-z_]+$")
        math(EXPR api_count "${api_count} + 1")
    elseif(NOT line MATCHES " u _ZZNSt")
        message(FATAL_ERROR "libhalofix.a defines more than its API: ${line}")
    endif()
endforeach()
if(api_count LESS 10)
    message(FATAL_ERROR "too few API symbols in libhalofix.a:\n${run_output}")
endif()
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

function(check_consumer program folder)
    file(REMOVE_RECURSE "${folder}")
    file(MAKE_DIRECTORY "${folder}")
    run("${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${libdir}" "${program}" "${SAMPLE}" "${folder}")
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
    elseif(NOT want_shared AND NOT at EQUAL -1)
        message(FATAL_ERROR "${program} loads libhalofix.so.1 although linked statically")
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
        check_consumer("${build}/${program}" "${build}/out-${program}")
    endforeach()
endforeach()

# pkg-config, as a Makefile would use it: shared, and a fully static program.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(pc_env "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${libdir}/pkgconfig")
run(${pc_env} "${PKG_CONFIG}" --cflags --libs halofix)
separate_arguments(shared_flags UNIX_COMMAND "${run_output}")
run(${pc_env} "${PKG_CONFIG}" --static --cflags --libs halofix)
separate_arguments(static_flags UNIX_COMMAND "${run_output}")
run(cc -std=c99 -o "${WORK}/pc-shared" "${SOURCE_DIR}/tests/consumer/consumer.c" ${shared_flags})
check_linking("${WORK}/pc-shared" TRUE)
check_consumer("${WORK}/pc-shared" "${WORK}/out-pc-shared")
run(cc -std=c99 -static -o "${WORK}/pc-static" "${SOURCE_DIR}/tests/consumer/consumer.c"
    "${SOURCE_DIR}/tests/consumer/own_decoder.c" ${static_flags})
check_linking("${WORK}/pc-static" FALSE)
check_consumer("${WORK}/pc-static" "${WORK}/out-pc-static")
file(REMOVE_RECURSE "${WORK}")
