# Three stand-ins for the host's LAPACK/BLAS libraries, used by dense_kernels_test
# to check the binding rules: one with only the four LAPACK routines, one with
# only the four BLAS routines, and one complete library.
set(DK_FAKE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/dense_kernels_fakelib.c)
foreach(kind lapack4 blas4 complete)
  add_library(dk_fake_${kind} SHARED ${DK_FAKE_SOURCE})
  set_target_properties(dk_fake_${kind} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testlibs)
  add_dependencies(dense_kernels_test dk_fake_${kind})
endforeach()
target_compile_definitions(dk_fake_lapack4 PRIVATE FAKE_LAPACK=1)
target_compile_definitions(dk_fake_blas4 PRIVATE FAKE_BLAS=1)
target_compile_definitions(dk_fake_complete PRIVATE FAKE_LAPACK=1 FAKE_BLAS=1)
target_compile_definitions(dense_kernels_test PRIVATE
  DK_FAKE_LAPACK4="$<TARGET_FILE:dk_fake_lapack4>"
  DK_FAKE_BLAS4="$<TARGET_FILE:dk_fake_blas4>"
  DK_FAKE_COMPLETE="$<TARGET_FILE:dk_fake_complete>"
  DK_MISSING_LIBRARY="${CMAKE_BINARY_DIR}/testlibs/libdoes_not_exist.so")
