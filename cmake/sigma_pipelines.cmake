# Built-in Sigma processing pipelines, generated at build time from
# data/sigma/pipelines/*.yml (the single source of their text).
#
# Included by the top-level CMakeLists.txt this file adds a custom command that
# writes ${CMAKE_BINARY_DIR}/generated/sigma/sigma_pipelines.inc and makes the
# library depend on it. Run in script mode
# (cmake -DPIPE_DIR=... -DPIPE_OUT=... -P sigma_pipelines.cmake) it does the
# generation: one { "name", "data/sigma/pipelines/NAME.yml", bytes, size } row
# per file, sorted by name, the text as a byte array.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
  file(GLOB files "${PIPE_DIR}/*.yml")
  list(SORT files)
  set(body "// Generated from data/sigma/pipelines by cmake/sigma_pipelines.cmake; do not edit.\n")
  set(rows "")
  set(i 0)
  foreach(f IN LISTS files)
    get_filename_component(name "${f}" NAME_WE)
    if(NOT name MATCHES "^[a-z0-9_]+$")
      message(FATAL_ERROR "sigma_pipelines.cmake: bad pipeline file name '${name}'")
    endif()
    file(READ "${f}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "static const unsigned char sg_pipe_text_${i}[] = {${bytes}0};\n")
    string(APPEND rows "  {\"${name}\", \"data/sigma/pipelines/${name}.yml\", sg_pipe_text_${i}, ${size}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND body "static const sg_builtin_pipeline sg_builtin_pipelines[] = {\n${rows}};\n")
  file(WRITE "${PIPE_OUT}.tmp" "${body}")
  file(COPY_FILE "${PIPE_OUT}.tmp" "${PIPE_OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${PIPE_OUT}.tmp")
  return()
endif()

file(GLOB VELDRA_PIPE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/sigma/pipelines/*.yml)
set(VELDRA_PIPE_INC ${CMAKE_BINARY_DIR}/generated/sigma/sigma_pipelines.inc)
add_custom_command(
  OUTPUT ${VELDRA_PIPE_INC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/sigma
  COMMAND ${CMAKE_COMMAND} -DPIPE_DIR=${CMAKE_SOURCE_DIR}/data/sigma/pipelines
          -DPIPE_OUT=${VELDRA_PIPE_INC} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VELDRA_PIPE_FILES} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Generating the built-in Sigma pipelines"
  VERBATIM)
target_sources(veldra_sigma PRIVATE ${VELDRA_PIPE_INC})
