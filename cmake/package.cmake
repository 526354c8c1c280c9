# Installing the library for other programs: the header, both libraries, a CMake package
# and pkg-config files. The Debian packages are made from debian/ (scripts/package.sh).
include(CMakePackageConfigHelpers)

set(HALOFIX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/halofix")
install(TARGETS halofix_static halofix_shared EXPORT halofix_targets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_SKIP)
# The unversioned link name goes with the development files (libhalofix-dev).
install(TARGETS halofix_shared LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_ONLY)
install(FILES include/halofix.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(EXPORT halofix_targets NAMESPACE halofix:: FILE halofixTargets.cmake DESTINATION "${HALOFIX_CMAKE_DIR}")
install(EXPORT halofix_tool_targets NAMESPACE halofix:: FILE halofixToolTargets.cmake DESTINATION "${HALOFIX_CMAKE_DIR}")
install(FILES cmake/halofixTextures.cmake DESTINATION "${HALOFIX_CMAKE_DIR}")
configure_package_config_file(cmake/halofixConfig.cmake.in "${CMAKE_CURRENT_BINARY_DIR}/halofixConfig.cmake"
                              INSTALL_DESTINATION "${HALOFIX_CMAKE_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/halofixConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/halofixConfig.cmake" "${CMAKE_CURRENT_BINARY_DIR}/halofixConfigVersion.cmake"
        DESTINATION "${HALOFIX_CMAKE_DIR}")

# pkg-config: halofix.pc for the shared library (with --static, the libraries that a fully
# static program adds), halofix-static.pc for the static archive. They are written at
# install time, for the prefix the install goes to, so that they print plain absolute
# paths and a tree installed under any prefix (cmake --install --prefix) is still right.
# Neither names libpng as a requirement: the header needs none of its headers, so
# --cflags gives the include folder alone.
set(pc_out "${CMAKE_CURRENT_BINARY_DIR}/pkgconfig")
install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DPREFIX=\${CMAKE_INSTALL_PREFIX}\"
                      \"-DLIBDIR=${CMAKE_INSTALL_LIBDIR}\" \"-DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}\"
                      \"-DVERSION=${PROJECT_VERSION}\" \"-DSOURCE_DIR=${CMAKE_SOURCE_DIR}\" \"-DOUT=${pc_out}\"
                      -P \"${CMAKE_SOURCE_DIR}/cmake/write_pc_files.cmake\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES "${pc_out}/halofix.pc" "${pc_out}/halofix-static.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
