# The DIMACS check lives with the command line; its test links the check library and
# LAPACK, whose dsyevr it hands to the check.
find_package(LAPACK REQUIRED)
target_link_libraries(dimacs_check_test PRIVATE dimacs_check ${LAPACK_LIBRARIES})
