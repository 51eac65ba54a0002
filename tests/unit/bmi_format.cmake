# The BMI reader and writer live with the command line; their test links the format
# library and reads the example files.
target_link_libraries(bmi_format_test PRIVATE bmi_format)
target_compile_definitions(bmi_format_test PRIVATE EXAMPLES_DIR="${CMAKE_SOURCE_DIR}/examples")
