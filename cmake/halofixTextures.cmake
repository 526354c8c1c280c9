# halofix_fix_textures(TARGET TEXTURES file... BASE dir OUTPUT_DIR dir [PRUNE]
#                      [OPTIONS option...] [OUTPUTS_VARIABLE var])
#
# Adds to TARGET a step that fixes the textures with the halofix tool (halofix::tool):
# each texture is saved into OUTPUT_DIR by its path under BASE, its extension replaced by
# .png, as `halofix -base BASE -o OUTPUT_DIR` names it. The step runs on every build of
# TARGET, before it: `-update` (its record is OUTPUT_DIR/.halofix-state) makes a run with
# nothing to do take a fraction of a second, redoes only the textures whose bytes changed
# and an output that was deleted, and leaves every other output and its time alone. The
# outputs are the step's byproducts, so rules that use them depend on them as files (with
# Ninja, they are made again only when an output changed). PRUNE removes the outputs of
# textures no longer in the list (give each call an OUTPUT_DIR of its own). OPTIONS are the
# tool's own (-fill smooth, -compress small, ...). OUTPUTS_VARIABLE names a variable that
# is set to the list of outputs. The list goes to the tool through a file, so its length
# is not bound by the command line's; a name holding a semicolon cannot be a CMake list
# element, and so cannot be given.
function(halofix_fix_textures target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "PRUNE" "BASE;OUTPUT_DIR;OUTPUTS_VARIABLE" "TEXTURES;OPTIONS")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "halofix_fix_textures: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT TARGET ${target})
        message(FATAL_ERROR "halofix_fix_textures: ${target} is not a target")
    endif()
    if(NOT arg_BASE OR NOT arg_OUTPUT_DIR)
        message(FATAL_ERROR "halofix_fix_textures: BASE and OUTPUT_DIR are needed")
    endif()
    if(NOT TARGET halofix::tool)
        message(FATAL_ERROR "halofix_fix_textures: the halofix tool is not installed with this package "
                            "(Debian: the halofix package)")
    endif()
    get_filename_component(base "${arg_BASE}" ABSOLUTE)
    get_filename_component(output_dir "${arg_OUTPUT_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    if(arg_PRUNE)
        # Two steps pruning one folder would each remove what the other makes.
        get_property(pruned GLOBAL PROPERTY HALOFIX_PRUNED_OUTPUT_DIRS)
        if("${output_dir}" IN_LIST pruned)
            message(FATAL_ERROR "halofix_fix_textures: ${output_dir} is pruned by another call already")
        endif()
        set_property(GLOBAL APPEND PROPERTY HALOFIX_PRUNED_OUTPUT_DIRS "${output_dir}")
    endif()
    set(inputs "")
    set(outputs "")
    foreach(texture IN LISTS arg_TEXTURES)
        get_filename_component(texture "${texture}" ABSOLUTE)
        file(RELATIVE_PATH relative "${base}" "${texture}")
        if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
            message(FATAL_ERROR "halofix_fix_textures: ${texture} is not under ${base}")
        endif()
        if(texture MATCHES "\n")
            message(FATAL_ERROR "halofix_fix_textures: a name with a newline cannot be listed: ${texture}")
        endif()
        # The last name's extension replaced, or .png added where it has none.
        string(REGEX REPLACE "([^/])\\.[^./]*$" "\\1" stem "${relative}")
        list(APPEND inputs "${texture}")
        list(APPEND outputs "${output_dir}/${stem}.png")
    endforeach()
    string(MAKE_C_IDENTIFIER "${target}_halofix" step)
    # One name a line; written only when it changes, so that nothing depends on its time.
    set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${step}.textures")
    list(JOIN inputs "\n" listed)
    if(inputs)
        string(APPEND listed "\n")
    endif()
    set(old "")
    if(EXISTS "${list_file}")
        file(READ "${list_file}" old)
    endif()
    if(NOT old STREQUAL listed)
        file(WRITE "${list_file}" "${listed}")
    endif()
    set(prune "")
    if(arg_PRUNE)
        set(prune -prune)
    endif()
    add_custom_target(${step}
        COMMAND halofix::tool -q -update ${prune} ${arg_OPTIONS} -base "${base}" -files-from "${list_file}"
                -o "${output_dir}"
        BYPRODUCTS ${outputs} "${output_dir}/.halofix-state"
        COMMENT "Fixing texture halos for ${target}"
        VERBATIM)
    add_dependencies(${target} ${step})
    if(arg_OUTPUTS_VARIABLE)
        set(${arg_OUTPUTS_VARIABLE} ${outputs} PARENT_SCOPE)
    endif()
endfunction()
