# The Octave package: cmake --build build --target octave-package writes
# build/selkan-<version>.tar.gz, which Octave installs with
#   pkg install build/selkan-<version>.tar.gz
# The tarball carries the sources of the two plug-ins and a Makefile that pkg runs to
# build them with the installing Octave's mkoctfile (packaging/octave/Makefile), so
# making it needs neither Octave nor a compiled build, only this source tree.
set(SELKAN_OCTAVE_TARBALL ${CMAKE_BINARY_DIR}/selkan-${PROJECT_VERSION}.tar.gz)
add_custom_target(octave-package
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/octave-package
          -DVERSION=${PROJECT_VERSION} -DTARBALL=${SELKAN_OCTAVE_TARBALL}
          -P ${CMAKE_SOURCE_DIR}/cmake/make_octave_package.cmake
  COMMENT "Octave package ${SELKAN_OCTAVE_TARBALL}"
  VERBATIM)
