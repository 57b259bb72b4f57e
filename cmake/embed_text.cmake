# Writes a C++ source that defines `const char* const NAME` holding the text
# of INPUT, as a raw string literal. Run at build time:
#   cmake -DINPUT=file.js -DOUTPUT=file.cpp -DNAMESPACE=ns -DNAME=name -P embed_text.cmake
file(READ "${INPUT}" text)
set(delimiter "tovek_embed")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter )${delimiter}\"")
endif()
set(code "// Generated from ${INPUT}; edit that file instead.\nnamespace ${NAMESPACE} {\nextern const char* const ${NAME};\nconst char* const ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL code)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${code}")
