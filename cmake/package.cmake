# Installing the library for other programs (header, both libraries, a CMake package and a
# pkg-config file) and the Debian package that holds everything the project installs.
include(CMakePackageConfigHelpers)

set(HALOFIX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/halofix")
install(TARGETS halofix_static halofix_shared EXPORT halofix_targets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_SKIP)
# The unversioned link name goes with the development files, as Debian splits them; one
# package holds both here.
install(TARGETS halofix_shared LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_ONLY)
install(FILES include/halofix.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(EXPORT halofix_targets NAMESPACE halofix:: FILE halofixTargets.cmake DESTINATION "${HALOFIX_CMAKE_DIR}")
configure_package_config_file(cmake/halofixConfig.cmake.in "${CMAKE_CURRENT_BINARY_DIR}/halofixConfig.cmake"
                              INSTALL_DESTINATION "${HALOFIX_CMAKE_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/halofixConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/halofixConfig.cmake" "${CMAKE_CURRENT_BINARY_DIR}/halofixConfigVersion.cmake"
        DESTINATION "${HALOFIX_CMAKE_DIR}")

# The .pc file finds the prefix from its own place, so that the tree can be installed
# under any prefix (cmake --install --prefix) and still be right.
file(RELATIVE_PATH HALOFIX_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(cmake/halofix.pc.in "${CMAKE_CURRENT_BINARY_DIR}/halofix.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/halofix.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# cpack -G DEB: configure with -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in
# Debian's multiarch folder and the Python module where /usr/bin/python3 finds it.
set(CPACK_PACKAGE_NAME halofix)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "halofix developers <halofix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fixes dark halos in textures with transparency")
set(CPACK_PACKAGE_DESCRIPTION "Dilates colour into the fully transparent pixels of images, or premultiplies \
colour by alpha, and writes 8-bit RGBA PNG files; one file or whole trees. Holds the command-line tool, the C \
library libhalofix (shared and static, with its header, CMake package and pkg-config file) and the Python \
module halofix for numpy arrays.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
if(TARGET halofix_python)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "python3 (>= 3.${Python3_VERSION_MINOR}), python3 (<< 3.${HALOFIX_NEXT_PYTHON_MINOR}), python3-numpy")
endif()
include(CPack)
