cmake_minimum_required(VERSION 3.25)
# Fails when a source of module MODULE includes a header of a module that is
# not below it (ALLOWED, src/ directories separated by '|'). Run by the build
# for each module library whenever one of its sources changes.
#   cmake -DMODULE=vaderad -DALLOWED="base|normalizer|vaderad" -DSOURCES="a.cpp|b.h" -DSTAMP=... -P check_includes.cmake
string(REPLACE "|" ";" ALLOWED "${ALLOWED}")
string(REPLACE "|" ";" SOURCES "${SOURCES}")
set(bad "")
foreach(src ${SOURCES})
  file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" dir "${line}")
    list(FIND ALLOWED ${dir} at)
    if(at EQUAL -1)
      string(APPEND bad "\n  ${src}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "module ${MODULE} may include only ${ALLOWED}; found:${bad}")
endif()
file(WRITE ${STAMP} "")
