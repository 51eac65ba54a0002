# The SDPA reader lives with the command line; its test links the reader library.
target_link_libraries(sdpa_format_test PRIVATE sdpa_format)
