# The feasibility check of BMI points lives with the command line; its test links the
# check library and LAPACK, whose dsyevr it hands to the check.
find_package(LAPACK REQUIRED)
target_link_libraries(bmi_check_test PRIVATE bmi_check ${LAPACK_LIBRARIES})
