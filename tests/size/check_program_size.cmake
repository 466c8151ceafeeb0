# Fails when the program file is larger than the bound:
#   cmake -DPROGRAM=<file> -DMAX_BYTES=<bytes> -P check_program_size.cmake
# What made the program large before, and how to find it again, is in
# docs/performance.md ("Size of the Windows program").
if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "no program at ${PROGRAM}")
endif()
file(SIZE "${PROGRAM}" bytes)
get_filename_component(name "${PROGRAM}" NAME)
if(bytes GREATER MAX_BYTES)
  message(FATAL_ERROR "${name} is ${bytes} bytes, more than the ${MAX_BYTES} allowed")
endif()
message(STATUS "${name} is ${bytes} bytes, within the ${MAX_BYTES} allowed")
