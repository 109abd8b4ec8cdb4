# The table of Windows logsource conditions (data/sigma/logsources-thor.yml),
# embedded as a byte array in ${CMAKE_BINARY_DIR}/generated/sigma/
# sigma_logsources.inc for the compiler. Run in script mode
# (cmake -DLS_IN=... -DLS_OUT=... -P sigma_logsources.cmake) it does the
# generation.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
  file(READ "${LS_IN}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(body "// Generated from data/sigma/logsources-thor.yml by cmake/sigma_logsources.cmake; do not edit.\n")
  string(APPEND body "static const unsigned char sg_logsources_text[] = {${bytes}0};\n")
  string(APPEND body "static const unsigned long sg_logsources_size = ${size};\n")
  file(WRITE "${LS_OUT}.tmp" "${body}")
  file(COPY_FILE "${LS_OUT}.tmp" "${LS_OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${LS_OUT}.tmp")
  return()
endif()

set(VELDRA_LS_IN ${CMAKE_SOURCE_DIR}/data/sigma/logsources-thor.yml)
set(VELDRA_LS_INC ${CMAKE_BINARY_DIR}/generated/sigma/sigma_logsources.inc)
add_custom_command(
  OUTPUT ${VELDRA_LS_INC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/sigma
  COMMAND ${CMAKE_COMMAND} -DLS_IN=${VELDRA_LS_IN} -DLS_OUT=${VELDRA_LS_INC}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VELDRA_LS_IN} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the Windows logsource conditions"
  VERBATIM)
target_sources(veldra_lib PRIVATE ${VELDRA_LS_INC})
