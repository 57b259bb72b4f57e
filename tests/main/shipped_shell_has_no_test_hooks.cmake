# The shipped shell reads no test switch: no environment variable that tests
# use to steer an install (or anything else) is named in its executable.
#   cmake -DSHELL=… -P shipped_shell_has_no_test_hooks.cmake
file(STRINGS "${SHELL}" named REGEX "TOVEK_TEST_")
if(named)
  message(FATAL_ERROR "the shipped shell names test switches: ${named}")
endif()
message(STATUS "the shipped shell names no test switch")
