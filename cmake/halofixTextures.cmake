# halofix_fix_textures(TARGET TEXTURES file... BASE dir OUTPUT_DIR dir
#                      [OPTIONS option...] [OUTPUTS_VARIABLE var])
#
# Adds to TARGET a step that fixes the textures with the halofix tool (halofix::tool):
# each texture is saved into OUTPUT_DIR by its path under BASE, its extension replaced by
# .png, as `halofix -base BASE -o OUTPUT_DIR` names it. The outputs are files the build
# knows, so a deleted one is made again; the step runs again when a texture or the tool
# changes, and `-update` (its record is OUTPUT_DIR/.halofix-state) then redoes only the
# textures whose bytes changed, leaving every other output and its time alone. OPTIONS are
# the tool's own (-fill smooth, -compress small, ...). OUTPUTS_VARIABLE names a variable
# that is set to the list of outputs.
function(halofix_fix_textures target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "BASE;OUTPUT_DIR;OUTPUTS_VARIABLE" "TEXTURES;OPTIONS")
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
    set(inputs "")
    set(outputs "")
    foreach(texture IN LISTS arg_TEXTURES)
        get_filename_component(texture "${texture}" ABSOLUTE)
        file(RELATIVE_PATH relative "${base}" "${texture}")
        if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
            message(FATAL_ERROR "halofix_fix_textures: ${texture} is not under ${base}")
        endif()
        # The last name's extension replaced, or .png added where it has none.
        string(REGEX REPLACE "([^/])\\.[^./]*$" "\\1" stem "${relative}")
        list(APPEND inputs "${texture}")
        list(APPEND outputs "${output_dir}/${stem}.png")
    endforeach()
    if(NOT inputs)
        return()
    endif()
    add_custom_command(
        OUTPUT ${outputs}
        BYPRODUCTS "${output_dir}/.halofix-state"
        COMMAND halofix::tool -q -update ${arg_OPTIONS} -base "${base}" -o "${output_dir}" -- ${inputs}
        DEPENDS ${inputs} halofix::tool
        COMMENT "Fixing texture halos for ${target}"
        VERBATIM)
    string(MAKE_C_IDENTIFIER "${target}_halofix" step)
    add_custom_target(${step} DEPENDS ${outputs})
    add_dependencies(${target} ${step})
    if(arg_OUTPUTS_VARIABLE)
        set(${arg_OUTPUTS_VARIABLE} ${outputs} PARENT_SCOPE)
    endif()
endfunction()
