# stb_image's PSD loader takes the white matte out of semi-transparent colours with float
# to integer casts that C leaves undefined when the value is out of range: a colour
# darker than the matte allows, as in files whose colours were never matted. x86 wraps
# such a value; WebAssembly saturates it, so the tool and its WebAssembly build decoded
# those pixels differently. The library compiles a copy of the header whose casts go
# through int first, which is defined and gives what x86 gave, so the tool's output does
# not change.
#
# The copy also reads no bytes without memcpy: stbi__getn copies a PNG chunk of length 0
# (an empty IDAT first, say) into a buffer not yet allocated, memcpy(NULL, ..., 0), which
# C leaves undefined too (UndefinedBehaviorSanitizer's nonnull-attribute check). An empty
# read now returns at once, as it did after copying nothing.
#
# And the PNG loader's palette starts as 256 entries of opaque black: a palette index past
# the palette read stack memory the loader never set, where libpng and browsers give
# opaque black, as the library's fast PNG path does.
#
#   halofix_stb_with_defined_casts(SOURCE_DIR COPY_DIR)
#
# writes COPY_DIR/stb_image.h from SOURCE_DIR/stb_image.h, and stops the configuration
# if the casts, stbi__getn or the palette are not found as they stand in stb_image 2.28
# to 2.30.
function(halofix_stb_with_defined_casts source_dir copy_dir)
    set(source "${source_dir}/stb_image.h")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
    file(READ "${source}" text)
    foreach(channel 0 1 2)
        set(value "pixel[${channel}]*ra + inv_a")
        foreach(cast "(unsigned char) (${value})" "(stbi__uint16) (${value})")
            string(FIND "${text}" "${cast}" at)
            if(at EQUAL -1)
                message(FATAL_ERROR "${source}: the PSD loader's cast '${cast}' is not there; "
                                    "cmake/stb_defined_casts.cmake needs updating for this stb_image")
            endif()
        endforeach()
        # An 8-bit value is at least -64770 and always fits an int; a 16-bit one can fall
        # below INT_MIN, which x86's conversion turned into INT_MIN, whose low bits are 0.
        string(REPLACE "(unsigned char) (${value})" "(unsigned char) (int) (${value})" text "${text}")
        string(REPLACE "(stbi__uint16) (${value})"
                       "(stbi__uint16) ((${value}) < -2147483648.0f ? 0 : (int) (${value}))" text "${text}")
    endforeach()
    set(getn "static int stbi__getn(stbi__context *s, stbi_uc *buffer, int n)\n{\n")
    string(FIND "${text}" "${getn}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${source}: stbi__getn is not as expected; "
                            "cmake/stb_defined_casts.cmake needs updating for this stb_image")
    endif()
    string(REPLACE "${getn}" "${getn}   if (n == 0) return 1;\n" text "${text}")
    set(palette "stbi_uc palette[1024], pal_img_n=0;\n")
    string(FIND "${text}" "${palette}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${source}: the PNG loader's palette is not declared as expected; "
                            "cmake/stb_defined_casts.cmake needs updating for this stb_image")
    endif()
    string(REPLACE "${palette}"
                   "${palette}   for (int entry = 0; entry < 1024; ++entry) palette[entry] = (entry & 3) == 3 ? 255 : 0;\n"
                   text "${text}")
    set(copy "${copy_dir}/stb_image.h")
    set(old "")
    if(EXISTS "${copy}")
        file(READ "${copy}" old)
    endif()
    if(NOT old STREQUAL text)
        file(WRITE "${copy}" "${text}")
    endif()
endfunction()
