# The layer rules find what they are there to find: a tree of sources below
# WORK_DIR with one breach of each rule (and lines that only look like one)
# is checked with layer_rules.cmake, which must fail and name exactly the
# breaches, each with its file and line.
#
#   cmake -DWORK_DIR=<scratch directory> -P tests/rules/layer_rules_breaches.cmake

if(NOT WORK_DIR)
  message(FATAL_ERROR "layer_rules_breaches: set WORK_DIR to a scratch directory")
endif()
set(tree "${WORK_DIR}/layer-rules-breaches")
file(REMOVE_RECURSE "${tree}")

# A file of each layer; each line that breaks a rule ends with the comment
# "// breach", and the finding is expected at its line.
file(WRITE "${tree}/src/base/streams.cpp" [=[
#include <iostream>  // breach
#include <cstdio>
#include "base/stdout_lines.h"

namespace zib {
// Nothing goes to std::cout or stderr here: a comment is no breach.
/* std::cerr in a block comment is none either */
void say(int n) {
    std::cout << n;  // breach
    std::cerr << n;  // breach
    std::fputs("x", stderr);  // breach
    std::fflush(stdout);  // breach
    ::printf("%d", n);  // breach
    puts("x");  // breach
    char buffer[8]; std::snprintf(buffer, sizeof buffer, "%d", n);
    int stdout_lines = 0; (void)stdout_lines;
}
}  // namespace zib
]=])
file(WRITE "${tree}/src/home/environment.cpp" [=[
#include <cstdlib>

namespace zib {
const char* home() { return std::getenv("HOME"); }  // breach
void set() { ::setenv("A", "b", 1); }  // breach
const char* home_secure() { return secure_getenv("HOME"); }  // breach
}  // namespace zib
]=])
file(WRITE "${tree}/src/commands/console_win.cpp" [=[
#include <windows.h>

namespace zib {
void out() { (void)::GetStdHandle(STD_OUTPUT_HANDLE); }  // breach
void env() { (void)::GetEnvironmentVariableW(L"A", nullptr, 0); }  // breach
int fd() { return STDERR_FILENO; }  // breach
}  // namespace zib
]=])
# The command line is where these belong.
file(WRITE "${tree}/src/cli/main.cpp" [=[
#include <iostream>
int main() { std::cout << std::getenv("HOME"); }
]=])

# The breaches expected, as file:line.
set(expected "")
foreach(file src/base/streams.cpp src/home/environment.cpp src/commands/console_win.cpp)
  file(STRINGS "${tree}/${file}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "// breach$")
      list(APPEND expected "${file}:${number}")
    endif()
  endforeach()
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -DZIB_SOURCE_DIR=${tree}
          -P ${CMAKE_CURRENT_LIST_DIR}/layer_rules.cmake
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "the layer rules passed a tree with breaches:\n${out}${err}")
endif()
string(REGEX MATCHALL "src/[a-z]+/[a-z_]+\\.cpp:[0-9]+" found "${err}")
list(REMOVE_DUPLICATES found)
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "the layer rules found\n  ${found}\nexpected\n  ${expected}\n"
                      "their output:\n${err}")
endif()
list(LENGTH expected count)
message(STATUS "layer rules: the ${count} breaches found, and nothing else")
