# The fuzz build (TOVEK_FUZZ, clang): every library and program is compiled
# with coverage feedback and the address and undefined-behaviour sanitizers,
# so libFuzzer sees the branches of the code under test and a sanitizer
# finding stops it; the harnesses add the libFuzzer driver when they link
# (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TOVEK_FUZZ needs clang (see the fuzz preset)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
