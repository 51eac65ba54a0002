# Installation of the C interface and the command line (cmake --install build --prefix P):
#
#   P/include/selkan.h, P/include/morvik.h
#   P/lib/libselkan.so.2.2.0, libselkan.so.2 (the soname), libselkan.so; the same for morvik
#   P/bin/selkan                                   the command-line solver
#   P/lib/pkgconfig/selkan.pc, morvik.pc           pkg-config --cflags --libs selkan
#   P/lib/cmake/selkan/                            find_package(selkan): selkan::selkan,
#                                                  selkan::morvik
#
# The libraries need nothing at link time beyond the C and C++ runtimes: BLAS and LAPACK
# are opened by name when the first solve starts (liblapack.so.3, libblas.so.3), so the
# pkg-config files and the CMake package carry no dependencies.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The soname changes with the major version: a new major version may change the
# argument lists of sdp_solve and bmi_solve.
foreach(lib selkan morvik)
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

install(TARGETS selkan morvik EXPORT selkanTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/selkan.h ${CMAKE_SOURCE_DIR}/include/morvik.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS selkan_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# CMake package. Both files locate the prefix from their own place, so the package
# works wherever the tree is installed or moved to.
set(SELKAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/selkan)
install(EXPORT selkanTargets NAMESPACE selkan:: DESTINATION ${SELKAN_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/selkanConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/selkanConfig.cmake INSTALL_DESTINATION ${SELKAN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/selkanConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/selkanConfig.cmake
              ${CMAKE_BINARY_DIR}/cmake/selkanConfigVersion.cmake
        DESTINATION ${SELKAN_CMAKE_DIR})

# pkg-config files. They name the prefix, which is only known when the install runs
# (cmake --install --prefix P overrides the configured one), so they are written then,
# from cmake/pc.in.
set(pc_descriptions
  "Solver for linear semidefinite programs (penalty-barrier-multiplier method)"
  "Solver for bilinear matrix inequality problems (penalty-barrier-multiplier method)")
foreach(lib selkan morvik)
  list(POP_FRONT pc_descriptions pc_description)
  install(CODE "
    set(pc_name ${lib})
    set(pc_description \"${pc_description}\")
    set(pc_version ${PROJECT_VERSION})
    set(pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(pc_libdir ${CMAKE_INSTALL_LIBDIR})
    set(pc_includedir ${CMAKE_INSTALL_INCLUDEDIR})
    configure_file(\"${CMAKE_SOURCE_DIR}/cmake/pc.in\" \"${CMAKE_BINARY_DIR}/cmake/${lib}.pc\" @ONLY)
    file(INSTALL \"${CMAKE_BINARY_DIR}/cmake/${lib}.pc\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")")
endforeach()
