# Checks in the build graph that building tovek-shell alone builds what the
# shell runs beside it: the sidecar, its pages, the frame gate and its icons.
#   cmake -DNINJA=… -DBUILD_DIR=… -P check_shell_dependencies.cmake
cmake_policy(SET CMP0007 NEW)
execute_process(
  COMMAND ${NINJA} -C "${BUILD_DIR}" -t inputs tovek-shell
  RESULT_VARIABLE result OUTPUT_VARIABLE inputs ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ninja -t inputs tovek-shell failed: ${errors}")
endif()
string(REPLACE "\n" ";" inputs "${inputs}")
foreach(needed bin/tovek-replica resources/tovek-replica-pages bin/web-extensions/libtovek-frame-gate.so resources/desktop/tovek-icons)
  list(FIND inputs "${needed}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "building tovek-shell does not build ${needed}")
  endif()
endforeach()
