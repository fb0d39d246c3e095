# The sources as clang-format (the repository's .clang-format) writes them:
# every C and C++ file of src/, tests/, bench/, fuzz/ and checks/ is checked
# with --dry-run -Werror, and the run fails naming each file that differs.
# `clang-format -i FILE` mends one.
#
#   cmake -DZIB_SOURCE_DIR=<repository> -DCLANG_FORMAT=<program> -P tests/rules/format.cmake

if(NOT ZIB_SOURCE_DIR)
  message(FATAL_ERROR "format: set ZIB_SOURCE_DIR to the repository")
endif()
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "format: no clang-format was found when the build was configured; "
                      "install it (apt-get install clang-format, or bash scripts/bootstrap.sh "
                      "as root) and configure again")
endif()

set(sources "")
foreach(folder src tests bench fuzz checks)
  file(GLOB_RECURSE found
    "${ZIB_SOURCE_DIR}/${folder}/*.cpp" "${ZIB_SOURCE_DIR}/${folder}/*.h"
    "${ZIB_SOURCE_DIR}/${folder}/*.c")
  list(APPEND sources ${found})
endforeach()
list(SORT sources)

execute_process(
  COMMAND ${CLANG_FORMAT} --dry-run -Werror ${sources}
  WORKING_DIRECTORY "${ZIB_SOURCE_DIR}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
list(LENGTH sources count)
if(NOT status EQUAL 0)
  string(REGEX MATCHALL "[^\n:]+\\.(cpp|h|c):[0-9]+:[0-9]+: (error|warning)" places "${err}")
  set(files "")
  foreach(place IN LISTS places)
    string(REGEX REPLACE ":[0-9]+:[0-9]+: (error|warning)$" "" file "${place}")
    file(RELATIVE_PATH file "${ZIB_SOURCE_DIR}" "${file}")
    list(APPEND files "${file}")
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(JOIN files "\n  " shown)
  message(FATAL_ERROR "${err}\nnot as clang-format writes them (clang-format -i FILE mends one):\n"
                      "  ${shown}")
endif()
message(STATUS "format: the ${count} sources are as clang-format writes them")
