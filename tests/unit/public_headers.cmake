# The public headers test also compiles a C translation unit (as C11, pedantic) to
# show that selkan.h and morvik.h are C headers, and, when the two libraries are
# built, loads them to check what they export.
target_sources(public_headers_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit/public_headers_c.c)
set_target_properties(public_headers_test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/unit/public_headers_c.c PROPERTIES
                            COMPILE_OPTIONS "-Wpedantic;-Werror")
add_dependencies(public_headers_test selkan morvik)
target_compile_definitions(public_headers_test PRIVATE
  SELKAN_LIBRARY="$<TARGET_FILE:selkan>" MORVIK_LIBRARY="$<TARGET_FILE:morvik>")
target_link_libraries(public_headers_test PRIVATE ${CMAKE_DL_LIBS})
