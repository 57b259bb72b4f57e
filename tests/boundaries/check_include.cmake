# Preprocesses SNIPPET with the flags the build gives SOURCE (read from the
# build's compile_commands.json) and checks that the include in it is found
# (EXPECT=found) or not (EXPECT=missing). It proves the library boundaries on
# the real flags: a core file cannot reach the GTK backend or GTK itself, and
# the platform interfaces cannot reach the core.
#   cmake -DCOMMANDS=compile_commands.json -DSOURCE=src/x.cpp -DSNIPPET=y.cpp -DEXPECT=missing -P check_include.cmake
file(READ "${COMMANDS}" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(command "")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  if(file MATCHES "/${SOURCE}$")
    string(JSON command GET "${commands}" ${i} command)
    string(JSON directory GET "${commands}" ${i} directory)
    break()
  endif()
endforeach()
if(command STREQUAL "")
  message(FATAL_ERROR "no compile command for ${SOURCE}")
endif()

# Keep the compiler and its flags; drop the output, the dependency file and the
# source, and preprocess the snippet instead.
separate_arguments(words UNIX_COMMAND "${command}")
set(arguments "")
set(skip_next FALSE)
foreach(word IN LISTS words)
  if(skip_next)
    set(skip_next FALSE)
  elseif(word MATCHES "^-(o|MF|MT|MQ)$")
    set(skip_next TRUE)
  elseif(word MATCHES "^-(c|MD|MMD)$" OR word MATCHES "/${SOURCE}$" OR word MATCHES "ccache$")
  else()
    list(APPEND arguments "${word}")
  endif()
endforeach()
execute_process(COMMAND ${arguments} -E "${SNIPPET}" -o /dev/null
  WORKING_DIRECTORY "${directory}" RESULT_VARIABLE result ERROR_VARIABLE errors)

if(EXPECT STREQUAL "found")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${SNIPPET} should preprocess with the flags of ${SOURCE}:\n${errors}")
  endif()
else()
  # The snippet's own include must be the one not found, not one that a
  # header it reached includes in turn.
  file(STRINGS "${SNIPPET}" include_line REGEX "^#include" LIMIT_COUNT 1)
  string(REGEX REPLACE "^#include [<\"]([^>\"]+)[>\"].*$" "\\1" header "${include_line}")
  # GCC and Clang word it differently.
  string(FIND "${errors}" "${header}: No such file or directory" missing_gcc)
  string(FIND "${errors}" "'${header}' file not found" missing_clang)
  if(result EQUAL 0 OR (missing_gcc EQUAL -1 AND missing_clang EQUAL -1))
    message(FATAL_ERROR "${SNIPPET} should not find ${header} with the flags of ${SOURCE} (result ${result}):\n${errors}")
  endif()
endif()
