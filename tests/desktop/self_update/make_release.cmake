# Makes what the self-update runs share, once per test run: the installed
# tree as `cmake --install` lays it out with the shell built as 0.2.1, and
# the package of 0.2.2 (the same tree with the shell built as 0.2.2 and its
# version file), packed as the release build packs it and signed with the
# test key by the real minisign.
#   cmake -DBUILD_DIR=… -DOUT_DIR=… -DSHELL_OLD=… -DSHELL_NEW=… -DSECRET_KEY=… -P make_release.cmake
file(REMOVE_RECURSE "${OUT_DIR}")
set(installed "${OUT_DIR}/installed")
set(stage "${OUT_DIR}/stage")
set(package_name "tovek-shell-0.2.2-linux-x86_64.tar.gz")
set(package "${OUT_DIR}/${package_name}")

execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${installed}" RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(COPY_FILE "${SHELL_OLD}" "${installed}/lib/tovek-shell/tovek-shell")
file(WRITE "${installed}/lib/tovek-shell/version" "0.2.1\n")

execute_process(COMMAND cp -a "${installed}" "${stage}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot copy the installed tree: ${result}")
endif()
file(COPY_FILE "${SHELL_NEW}" "${stage}/lib/tovek-shell/tovek-shell")
file(WRITE "${stage}/lib/tovek-shell/version" "0.2.2\n")
execute_process(COMMAND tar -C "${stage}" -czf "${package}" . RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot pack the package: ${result}")
endif()
file(REMOVE_RECURSE "${stage}")

execute_process(
  COMMAND minisign -S -s "${SECRET_KEY}" -m "${package}"
          -t "timestamp:1765530000\tfile:${package_name}\tversion:0.2.2"
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "minisign failed: ${result}")
endif()
