# Writes the Octave package tarball (run by the target octave-package):
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -DVERSION=<x.y.z> -DTARBALL=<file>
#         -P make_octave_package.cmake
#
# Layout of the package (the one Octave's pkg install expects):
#   selkan-<version>/DESCRIPTION, COPYING, INDEX
#   selkan-<version>/inst/           the two demos (selkan_demo, morvik_demo)
#   selkan-<version>/src/Makefile    builds selkan.mex and morvik.mex with mkoctfile
#   selkan-<version>/src/help/       the help texts, installed beside the plug-ins
#   selkan-<version>/src/base, linalg, core, gateway   the sources of the plug-ins
# The sources are collected here, when the tarball is made, so that a file added to
# an area of the core is packaged without changing this script.
foreach(v SOURCE_DIR WORK_DIR VERSION TARBALL)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "make_octave_package.cmake: ${v} is not set")
  endif()
endforeach()

set(name selkan-${VERSION})
set(pkg ${WORK_DIR}/${name})
set(packaging ${SOURCE_DIR}/packaging/octave)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${pkg}/inst ${pkg}/src/help)

# Package description, with the version and the date of this tarball.
string(TIMESTAMP date "%Y-%m-%d" UTC)
configure_file(${packaging}/DESCRIPTION.in ${pkg}/DESCRIPTION @ONLY)
file(COPY ${packaging}/COPYING ${packaging}/INDEX DESTINATION ${pkg})
file(COPY ${packaging}/Makefile DESTINATION ${pkg}/src)
file(COPY ${packaging}/selkan.m ${packaging}/morvik.m DESTINATION ${pkg}/src/help)
file(COPY ${SOURCE_DIR}/examples/selkan_demo.m ${SOURCE_DIR}/examples/morvik_demo.m
     DESTINATION ${pkg}/inst)

# The sources of the plug-ins: every file of the core and of the gateway, in their
# folders, but the entry files of the two C libraries (core/api/entry), which the
# plug-ins do not use.
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/base/*.cpp ${SOURCE_DIR}/base/*.h
     ${SOURCE_DIR}/linalg/*.cpp ${SOURCE_DIR}/linalg/*.h
     ${SOURCE_DIR}/core/*.cpp ${SOURCE_DIR}/core/*.h
     ${SOURCE_DIR}/gateway/*.cpp ${SOURCE_DIR}/gateway/*.h)
list(FILTER files EXCLUDE REGEX "^core/api/entry/")
foreach(f ${files})
  get_filename_component(dir ${f} DIRECTORY)
  file(COPY ${SOURCE_DIR}/${f} DESTINATION ${pkg}/src/${dir})
endforeach()
file(COPY ${SOURCE_DIR}/gateway/mex.map DESTINATION ${pkg}/src/gateway)

file(REMOVE ${TARBALL})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${TARBALL} ${name}
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_octave_package.cmake: could not write ${TARBALL}")
endif()
message(STATUS "Octave package: ${TARBALL}")
