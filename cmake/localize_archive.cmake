# Rewrites a static archive as one object whose only global symbols are the API's, and
# those hidden (visible to the program that links the archive, never exported from a
# shared object that does):
#   cmake -DARCHIVE=... -DLINKER=ld -DOBJCOPY=objcopy -DAR=ar -DNM=nm -DASSEMBLER=cc -P localize_archive.cmake
get_filename_component(folder "${ARCHIVE}" DIRECTORY)
set(work "${folder}/localize_archive.tmp")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}" RESULT_VARIABLE status OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "failed (${status}): ${command}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()
run("${AR}" x "${ARCHIVE}")
file(GLOB objects RELATIVE "${work}" "${work}/*.o")
run("${LINKER}" -r -o joined.o ${objects})

# A symbol's visibility after linking is the most restrictive that any object gives it,
# so an object that only declares the API's functions hidden makes them hidden in the
# joined object too.
run("${NM}" -g --defined-only joined.o)
string(REGEX MATCHALL "[^\n]+" lines "${run_output}")
set(assembly ".section .note.GNU-stack,\"\",@progbits\n")
foreach(line IN LISTS lines)
    if(line MATCHES " [A-Z] (halofix_[A-Za-z0-9_]+)$")
        string(APPEND assembly ".hidden ${CMAKE_MATCH_1}\n")
    endif()
endforeach()
file(WRITE "${work}/hide_api.s" "${assembly}")
run("${ASSEMBLER}" -c -o hide_api.o hide_api.s)
run("${LINKER}" -r -o api.o joined.o hide_api.o)
run("${OBJCOPY}" --wildcard "--keep-global-symbol=halofix_*" api.o)
file(REMOVE "${ARCHIVE}")
run("${AR}" rcs "${ARCHIVE}" api.o)
file(REMOVE_RECURSE "${work}")
